// The outputs on the shared lwIP interface against a peer built from packets:
// the interface's output is captured and the far side's segments are written
// by hand, so the windows, resets and timers are the test's to choose. The
// clock is virtual.
#include <gtest/gtest.h>

#include "tests/support/ioPump.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/lwip/lwipOutputIcmp.h"
#include "engine/lwip/lwipOutputTcp.h"
#include "engine/lwip/lwipOutputUdp.h"
#include "engine/lwip/lwipStack.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::lwipOutputIcmp;
using hxproxy::LwipOutputTcp;
using hxproxy::lwipOutputUdp;
using hxproxy::LwipStack;
using hxtest::endpointOf;

constexpr const char* kLocal = "10.20.0.2";
constexpr const char* kPeer = "10.20.0.9";
constexpr uint16_t kPeerPort = 8000;
constexpr uint32_t kPeerIss = 5000;

// spdlog's trace level: the refusals of a send without a pcb log there.
constexpr int kTraceLevel = 0;

struct Segment {
    uint16_t sport = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
    Bytes payload;
};

// A TCP segment lwIP sent, or nothing for another packet.
bool parseTcp(const Bytes& packet, Segment& out) {
    if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != kTcp) return false;
    const size_t ihl = (packet[0] & 0x0f) * 4u;
    const uint8_t* t = packet.data() + ihl;
    const size_t thl = (t[12] >> 4) * 4u;
    out.sport = get16(t);
    out.seq = static_cast<uint32_t>(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7];
    out.flags = t[13];
    out.payload.assign(t + thl, packet.data() + get16(&packet[2]));
    return true;
}

hxproxy::BufferPtr pattern(size_t size, uint8_t seed) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(size));
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<uint8_t>(seed + i * 31 + i / 977);
        buffer->write(&byte, 1);
    }
    return buffer;
}

hxproxy::BufferPtr bufferOf(const Bytes& bytes) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

class LwipOutputTest : public hxtest::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        hxproxy::AsioClock::setManual(true);
        LwipStack::instance()->netifInitialize(m_io, addr(kLocal), addr("10.20.0.1"), addr("255.255.255.0"),
                                               [this](const hxproxy::BufferPtr& b) {
                                                   if (failOutput) return int8_t(ERR_IF);
                                                   if (b) sent.emplace_back(b->c_data(), b->c_data_end());
                                                   return int8_t(ERR_OK);
                                               });
        ASSERT_TRUE(LwipStack::instance()->isInitialized());
        nif = netif_find("ho1");
        ASSERT_NE(nif, nullptr);
    }
    void TearDown() override {
        run();
        LwipStack::instance()->netifDeinitialize();
        hxproxy::AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    // Runs what is ready on the loop, timers due in virtual time included
    // (the reactor looks at the virtual clock about once a millisecond).
    void run() { hxtest::runIoFor(*m_io, std::chrono::milliseconds(9)); }

    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        run();
    }
    void inject(const Bytes& packet) {
        ASSERT_TRUE(LwipStack::instance()->lwipDataInput(bufferOf(packet)));
        run();
    }

    // A TCP output wired to a session, connecting to the peer; the peer
    // answers its SYN.
    struct TcpFlow {
        std::shared_ptr<hxtest::FakeInput> input;
        std::shared_ptr<LwipOutputTcp> output;
        std::shared_ptr<hxproxy::Session> session;
        struct tcp_pcb* pcb = nullptr;
        uint16_t port = 0;
        uint32_t iss = 0;
        uint32_t peerNext = kPeerIss + 1;
    };
    // Filled in place: the connected callback writes to `flow.pcb`.
    void tcpFlow(TcpFlow& flow) {
        flow.input = std::make_shared<hxtest::FakeInput>("tunnel");
        flow.output = std::make_shared<LwipOutputTcp>(m_io, endpointOf(kPeer, kPeerPort, 6, "tunnel"),
                                                      endpointOf(kLocal, 0, 6, "tunnel"),
                                                      [pcb = &flow.pcb](struct tcp_pcb* connected) {
                                                          *pcb = connected;
                                                          return int8_t(ERR_OK);
                                                      });
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.output);
        flow.input->setSession(flow.session);
        flow.output->setSession(flow.session);
        sent.clear();
        EXPECT_TRUE(flow.output->netifConnect(nif));
        Segment syn;
        EXPECT_TRUE(!sent.empty() && parseTcp(sent.back(), syn) && syn.flags == kSyn);
        flow.port = syn.sport;
        flow.iss = syn.seq;
    }
    void establish(TcpFlow& flow) {
        inject(tcp(kPeer, kPeerPort, kLocal, flow.port, kSyn | kAck, kPeerIss, flow.iss + 1));
        ASSERT_TRUE(flow.output->isConnected());
    }
    // Everything lwIP sent on the connection so far, in sequence order from
    // its first data byte; true when a FIN was among it.
    bool streamSent(const TcpFlow& flow, Bytes& stream) const {
        std::map<uint32_t, Bytes> bySeq;
        bool fin = false;
        for (const Bytes& packet : sent) {
            Segment s;
            if (!parseTcp(packet, s) || s.sport != flow.port) continue;
            fin = fin || (s.flags & 0x01);
            if (!s.payload.empty()) bySeq[s.seq - flow.iss - 1] = s.payload;
        }
        stream.clear();
        for (const auto& [offset, payload] : bySeq) {
            if (offset > stream.size()) break;
            const size_t skip = stream.size() - offset;
            if (skip < payload.size()) stream.insert(stream.end(), payload.begin() + skip, payload.end());
        }
        return fin;
    }
    void acknowledgeAll(TcpFlow& flow, uint8_t extraFlags = 0) {
        Bytes stream;
        const bool fin = streamSent(flow, stream);
        const uint32_t ack = flow.iss + 1 + static_cast<uint32_t>(stream.size()) + (fin ? 1 : 0);
        inject(tcp(kPeer, kPeerPort, kLocal, flow.port, kAck | extraFlags, flow.peerNext, ack));
    }

    bool registered(const void* pcb) const {
        return LwipStack::instance()->findClient(reinterpret_cast<uintptr_t>(pcb)) != nullptr;
    }

    struct netif* nif = nullptr;
    std::vector<Bytes> sent;
    // The interface's output fails (a device that refuses the write).
    bool failOutput = false;
};

// What the remainder costs: nothing until lwIP acknowledges data, then the
// rest in order; the session hears of the buffer once. A close meanwhile
// waits in steps of 15 ticks until the rest is written. cancel is close.
class LwipOutputCloseTest : public LwipOutputTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LwipOutputCloseTest, RemainderIsWrittenOnAcknowledgementAndTheCloseWaitsForIt) {
    TcpFlow flow;
    tcpFlow(flow);
    establish(flow);
    EXPECT_EQ(flow.input->connected, 1);
    ASSERT_NE(flow.pcb, nullptr);

    const size_t size = TCP_SND_BUF + 40000;
    hxproxy::BufferPtr first = pattern(size, 1);
    EXPECT_EQ(flow.session->sendToOutput(first, {}), size);
    EXPECT_TRUE(flow.output->isSending());
    EXPECT_TRUE(flow.input->sentReports.empty());
    // A later buffer waits for the rest of this one.
    EXPECT_EQ(flow.output->send(pattern(100, 2), {}), 0u);

    if (GetParam()) {
        flow.output->cancel();
    } else {
        flow.output->close();
    }
    for (int step = 0; step < 3; ++step) {
        advance(LwipOutputTcp::kDelayCloseTicks);
        EXPECT_TRUE(flow.output->isConnected());
    }
    EXPECT_GE(count("LwipOutputTcp::checkSendingToServer delay close. isReleaseSession: 0"), 4u);
    EXPECT_TRUE(registered(flow.pcb));

    // Without acknowledgements the loop has nothing to do: no retry spins.
    m_io->restart();
    size_t ran = 0;
    while (ran < 1000 && m_io->poll_one()) ++ran;
    EXPECT_EQ(ran, 0u);

    // Each acknowledgement makes room for a part of the rest.
    for (int round = 0; round < 500 && flow.output->isSending(); ++round) {
        EXPECT_TRUE(flow.input->sentReports.empty());
        acknowledgeAll(flow);
    }
    EXPECT_FALSE(flow.output->isSending());
    ASSERT_EQ(flow.input->sentReports.size(), 1u);
    EXPECT_EQ(flow.input->sentReports[0], size);

    advance(LwipOutputTcp::kDelayCloseTicks);
    EXPECT_FALSE(flow.output->isConnected());
    EXPECT_FALSE(registered(flow.pcb));

    // The peer takes the rest: every byte once, in order, then the FIN.
    Bytes stream;
    bool fin = false;
    for (int round = 0; round < 50 && !fin; ++round) {
        acknowledgeAll(flow);
        fin = streamSent(flow, stream);
    }
    EXPECT_TRUE(fin);
    ASSERT_EQ(stream.size(), size);
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), first->c_data()));
}

INSTANTIATE_TEST_SUITE_P(CloseOrCancel, LwipOutputCloseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Cancel" : "Close");
                         });

// Bytes lwIP queued count as written even when its output failed: lwIP
// sends them later, so writing them again would duplicate them.
TEST_F(LwipOutputTest, FailedOutputDoesNotWriteBytesTwice) {
    TcpFlow flow;
    tcpFlow(flow);
    establish(flow);
    hxproxy::BufferPtr data = pattern(3000, 9);
    failOutput = true;
    EXPECT_EQ(flow.session->sendToOutput(data, {}), data->size());
    failOutput = false;
    EXPECT_TRUE(logged("LwipOutputTcp output cache failed"));
    EXPECT_FALSE(flow.output->isSending());
    EXPECT_EQ(flow.input->sentReports, std::vector<size_t>{data->size()});

    // lwIP's timer sends what is queued; the peer acknowledges as it goes.
    Bytes stream;
    for (int round = 0; round < 40 && stream.size() < data->size(); ++round) {
        advance(255);
        acknowledgeAll(flow);
        streamSent(flow, stream);
    }
    ASSERT_EQ(stream.size(), data->size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), data->c_data()));
    flow.session->close();
}

// A session that went without ending its flow: the peer's close still
// closes the connection and lets go of the output.
TEST_F(LwipOutputTest, PeerCloseWithoutASessionClosesTheOutput) {
    TcpFlow flow;
    tcpFlow(flow);
    establish(flow);
    std::weak_ptr<LwipOutputTcp> gone = flow.output;
    flow.session.reset();
    flow.output.reset();
    ASSERT_FALSE(gone.expired()) << "the registry holds the output of a live pcb";
    inject(tcp(kPeer, kPeerPort, kLocal, flow.port, kAck | 0x01, flow.peerNext, flow.iss + 1));
    EXPECT_TRUE(logged("tcp session is not exist."));
    EXPECT_TRUE(gone.expired());
    Segment last;
    ASSERT_TRUE(parseTcp(sent.back(), last));
    EXPECT_TRUE(last.flags & 0x01) << "our FIN follows";
}

TEST_F(LwipOutputTest, ReceivedDataOpensTheWindowOnlyWhenTheInputDeliveredIt) {
    TcpFlow flow;
    tcpFlow(flow);
    establish(flow);
    Bytes t = tcp(kPeer, kPeerPort, kLocal, flow.port, kAck | 0x08, flow.peerNext, flow.iss + 1);
    // A segment with payload: the helper's header, then the bytes.
    const std::string payload = "hello from the far side";
    Bytes segment(t.begin() + 20, t.end());
    segment[16] = segment[17] = 0;
    segment.insert(segment.end(), payload.begin(), payload.end());
    inject(ipv4(kPeer, kLocal, kTcp, segment));
    flow.peerNext += static_cast<uint32_t>(payload.size());

    ASSERT_EQ(flow.input->delivered.size(), 1u);
    EXPECT_EQ(flow.input->delivered[0].bytes, payload);
    const tcpwnd_size_t full = TCP_WND_MAX(flow.pcb);
    EXPECT_EQ(flow.pcb->rcv_wnd, full - payload.size());
    flow.output->onInputSent(payload.size(), {});
    EXPECT_EQ(flow.pcb->rcv_wnd, full);
    flow.session->close();
}

TEST_F(LwipOutputTest, PeerCloseStopsTheSessionAndClosesTheConnection) {
    TcpFlow flow;
    tcpFlow(flow);
    establish(flow);
    inject(tcp(kPeer, kPeerPort, kLocal, flow.port, kAck | 0x01, flow.peerNext, flow.iss + 1));
    EXPECT_TRUE(flow.session->isClosed());
    EXPECT_EQ(flow.input->shutdowns, 1);
    EXPECT_FALSE(flow.output->isConnected());
    EXPECT_FALSE(registered(flow.pcb));
    Segment last;
    ASSERT_TRUE(parseTcp(sent.back(), last));
    EXPECT_TRUE(last.flags & 0x01) << "our FIN follows";
}

// Reset while connected with a remainder pending, and a refused connect:
// both end the flow through the error callback, which never touches the pcb
// lwIP freed (ASan watches), and both release the registry entry.
TEST_F(LwipOutputTest, ResetReleasesTheSessionWithoutTouchingTheFreedPcb) {
    TcpFlow flow;
    tcpFlow(flow);
    establish(flow);
    EXPECT_EQ(flow.session->sendToOutput(pattern(TCP_SND_BUF + 1000, 3), {}), TCP_SND_BUF + 1000);
    ASSERT_TRUE(flow.output->isSending());
    inject(tcp(kPeer, kPeerPort, kLocal, flow.port, kRst, flow.peerNext));
    EXPECT_TRUE(logged("error:-14"));
    EXPECT_TRUE(flow.session->isClosed());
    EXPECT_FALSE(flow.output->isConnected());
    EXPECT_FALSE(flow.output->isSending());
    EXPECT_FALSE(registered(flow.pcb));
    // Nothing waits for the dead connection.
    advance(LwipOutputTcp::kDelayCloseTicks * 4);
    EXPECT_EQ(count("checkSendingToServer delay close"), 0u);

    std::weak_ptr<LwipOutputTcp> gone = flow.output;
    flow.session->close();
    flow = {};
    EXPECT_TRUE(gone.expired());
}

TEST_F(LwipOutputTest, RefusedConnectReleasesTheSession) {
    TcpFlow flow;
    tcpFlow(flow);
    std::weak_ptr<LwipOutputTcp> gone = flow.output;
    inject(tcp(kPeer, kPeerPort, kLocal, flow.port, kRst | kAck, 0, flow.iss + 1));
    EXPECT_TRUE(flow.session->isClosed());
    EXPECT_EQ(flow.input->connected, 0);
    flow = {};
    EXPECT_TRUE(gone.expired()) << "the registry let go of the output";
}

TEST_F(LwipOutputTest, CloseWhileConnectingLetsGoOfTheConnection) {
    TcpFlow flow;
    tcpFlow(flow);
    std::weak_ptr<LwipOutputTcp> gone = flow.output;
    flow.session->close();
    flow.output.reset();
    EXPECT_TRUE(gone.expired());
    // The peer's late answer finds no connection and is reset by lwIP.
    sent.clear();
    inject(tcp(kPeer, kPeerPort, kLocal, flow.port, kSyn | kAck, kPeerIss, flow.iss + 1));
    Segment reply;
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(parseTcp(sent.back(), reply));
    EXPECT_TRUE(reply.flags & kRst);
}

// Callbacks for an output that is gone find no entry, log and do nothing
// else (a pbuf they are given is freed: LeakSanitizer watches).
TEST_F(LwipOutputTest, CallbacksAfterTheOutputWentFindNoEntry) {
    TcpFlow flow;
    tcpFlow(flow);
    establish(flow);
    struct tcp_pcb* stale = flow.pcb;
    flow.session->close();
    flow = {};

    EXPECT_EQ(LwipOutputTcp::connectedCallback(stale, stale, ERR_OK), ERR_ARG);
    struct pbuf* p = pbuf_alloc(PBUF_RAW, 10, PBUF_RAM);
    EXPECT_EQ(LwipOutputTcp::recvCallback(stale, stale, p, ERR_OK), ERR_OK);
    EXPECT_EQ(LwipOutputTcp::sentCallback(stale, stale, 10), ERR_OK);
    LwipOutputTcp::errorCallback(stale, ERR_RST);
    EXPECT_EQ(count("netifTcpConnected tcp accept message is null"), 1u);
    EXPECT_EQ(count("tcp receive callback client is null"), 1u);
    EXPECT_EQ(count("tcp send callback client is null"), 1u);
    EXPECT_EQ(count("tcp receive error callback client is null"), 1u);

    auto udp = std::make_shared<lwipOutputUdp>(m_io, endpointOf(kPeer, 53, 17, "tunnel"),
                                               endpointOf(kLocal, 0, 17, "tunnel"), nif);
    ASSERT_TRUE(udp->isInitialized());
    struct udp_pcb* udpPcb = udp_pcbs;
    auto icmp = std::make_shared<lwipOutputIcmp>(m_io, endpointOf(kPeer, 0, 1, "tunnel"), nif);
    ASSERT_TRUE(icmp->isInitialized());
    struct raw_pcb* rawPcb = raw_pcbs;
    udp.reset();
    icmp.reset();
    const ip_addr_t from = ipAddr(kPeer);
    lwipOutputUdp::recvCallback(udpPcb, udpPcb, pbuf_alloc(PBUF_RAW, 10, PBUF_RAM), &from, 53);
    EXPECT_EQ(lwipOutputIcmp::recvCallback(rawPcb, rawPcb, pbuf_alloc(PBUF_RAW, 10, PBUF_RAM), &from), 1);
    EXPECT_EQ(count("udp receive callback client is null"), 2u);
}

TEST_F(LwipOutputTest, NonIpv4RemotesAreRefused) {
    log()->setLevel(kTraceLevel);
    auto tcpOutput = std::make_shared<LwipOutputTcp>(m_io, endpointOf("2001:db8::9", 80, 6, "tunnel"),
                                                     endpointOf(kLocal, 0, 6, "tunnel"), nullptr);
    sent.clear();
    EXPECT_FALSE(tcpOutput->netifConnect(nif));
    EXPECT_TRUE(sent.empty()) << "nothing may go to 255.255.255.255";
    EXPECT_EQ(count("netifConnect error:"), 1u);

    auto udp = std::make_shared<lwipOutputUdp>(m_io, endpointOf("2001:db8::9", 53, 17, "tunnel"),
                                               endpointOf(kLocal, 0, 17, "tunnel"), nif);
    auto icmp = std::make_shared<lwipOutputIcmp>(m_io, endpointOf("2001:db8::9", 0, 1, "tunnel"), nif);
    EXPECT_FALSE(udp->isInitialized());
    EXPECT_FALSE(icmp->isInitialized());
    EXPECT_EQ(count("udp new pcb failed,remote:"), 1u);
    EXPECT_EQ(count("raw new pcb failed,remote:"), 1u);
    EXPECT_EQ(udp->send(pattern(8, 0), {}), 0u);
    EXPECT_EQ(icmp->send(pattern(8, 0), {}), 0u);
    EXPECT_EQ(count("lwipOutputUdp sendMsg failed, it's not innitialized"), 2u);
    EXPECT_TRUE(sent.empty());

    // An IPv4 output asked to send to an IPv6 endpoint refuses that one.
    auto v4 = std::make_shared<lwipOutputUdp>(m_io, endpointOf(kPeer, 53, 17, "tunnel"),
                                              endpointOf(kLocal, 0, 17, "tunnel"), nif);
    EXPECT_EQ(v4->send(pattern(8, 0), hxtest::sharedEndpoint("2001:db8::9", 53)), 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(v4->send(pattern(8, 0), {}), 8u);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(LwipOutputTest, WithoutAnInterfaceNothingIsCreated) {
    log()->setLevel(kTraceLevel);
    auto tcpOutput = std::make_shared<LwipOutputTcp>(m_io, endpointOf(kPeer, 80, 6, "tunnel"),
                                                     endpointOf(kLocal, 0, 6, "tunnel"), nullptr);
    EXPECT_FALSE(tcpOutput->netifConnect(nullptr));
    EXPECT_EQ(count("tcp new failed,netif:"), 1u);
    auto udp = std::make_shared<lwipOutputUdp>(m_io, endpointOf(kPeer, 53, 17, "tunnel"),
                                               endpointOf(kLocal, 0, 17, "tunnel"), nullptr);
    auto icmp = std::make_shared<lwipOutputIcmp>(m_io, endpointOf(kPeer, 0, 1, "tunnel"), nullptr);
    EXPECT_EQ(udp->send(pattern(8, 0), {}), 0u);
    EXPECT_EQ(icmp->send(pattern(8, 0), {}), 0u);
    EXPECT_EQ(count("lwipOutputUdp sendMsg failed, it's not innitialized"), 2u);

    // An output not held shared cannot enter the registry.
    LwipOutputTcp onStack(m_io, endpointOf(kPeer, 80, 6, "tunnel"), endpointOf(kLocal, 0, 6, "tunnel"),
                          nullptr);
    EXPECT_THROW(onStack.netifConnect(nif), std::bad_weak_ptr);
}

// The session may end the flow from inside the delivery: the raw pcb is
// removed only after lwIP has finished with its list (ASan watches), and the
// UDP pcb at once.
TEST_F(LwipOutputTest, SessionEndingInsideADeliveryIsSafe) {
    auto input = std::make_shared<hxtest::FakeInput>("tunnel");
    auto icmp = std::make_shared<lwipOutputIcmp>(m_io, endpointOf(kPeer, 0, 1, "tunnel"), nif);
    auto session = std::make_shared<hxproxy::Session>(m_io, input, icmp);
    input->setSession(session);
    icmp->setSession(session);
    // Another pcb in front of it in lwIP's list.
    struct raw_pcb* other = raw_new(IP_PROTO_ICMP);
    ASSERT_NE(other, nullptr);

    input->throwOnSend = true;
    inject(echo(kPeer, kLocal, 0x4242));
    EXPECT_TRUE(session->isClosed());
    EXPECT_FALSE(icmp->isInitialized());
    raw_remove(other);

    auto udpInput = std::make_shared<hxtest::FakeInput>("tunnel");
    auto udp = std::make_shared<lwipOutputUdp>(m_io, endpointOf(kPeer, 53, 17, "tunnel"),
                                               endpointOf(kLocal, 4000, 17, "tunnel"), nif);
    auto udpSession = std::make_shared<hxproxy::Session>(m_io, udpInput, udp);
    udpInput->setSession(udpSession);
    udp->setSession(udpSession);
    udpInput->throwOnSend = true;
    inject(hxtest::lwip::udp(kPeer, 53, kLocal, 4000, "answer"));
    EXPECT_TRUE(udpSession->isClosed());
    EXPECT_FALSE(udp->isInitialized());
}

}  // namespace

// The UDP tunnel transport against a scripted relay socket on loopback, the
// header's resend timer in virtual time.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/flow/optionInfo.h"
#include "engine/session/tunnelDatagram.h"
#include "engine/session/tunnelUdp.h"
#include "tests/unit/engine/session/relayDatagramFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hxproxy::TunnelUdp;
using TD = hxproxy::TunnelDatagram;

// These four bytes are the token in the header, and they are also the first bytes of each KCP
// segment.
constexpr uint8_t kToken[4] = {0x11, 0x22, 0x33, 0x44};
constexpr uint8_t kTokenRest[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Copied into the UDP session tag. Payloads are XORed with these bytes, repeating every eight
// bytes.
constexpr uint8_t kMask[8] = {0xA5, 0x5A, 0x01, 0xFE, 0x33, 0xCC, 0x0F, 0xF0};

// Records deliveries with their source.
class RecordingInput : public hxtest::FakeInput {
public:
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        if (peer && peer->sa.sa_family == hxproxy::kBsdAfInet) {
            // 32 bytes is enough for any IPv4 text form. Non-IPv4 peers are recorded as "other"
            // and a null peer as an empty string, so sources stays aligned with payloads.
            char text[32];
            inet_ntop(AF_INET, peer->in.sin_addr, text, sizeof text);
            sources.push_back(std::string(text) + ":" + std::to_string(ntohs(peer->in.sin_port)));
        } else {
            sources.push_back(peer ? "other" : "");
        }
        return buffer->size();
    }
    std::vector<Bytes> payloads;
    std::vector<std::string> sources;
};

// XOR undoes itself, so this both masks and unmasks. Byte i uses kMask[i % 8]; byte 9, for
// example, is XORed with 0x5A. Positions count from the start of the whole payload, not from the
// start of a fragment.
Bytes masked(Bytes bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= kMask[i % 8];
    return bytes;
}

class TunnelUdpTest : public hxtest::RelayDatagramFixture<TunnelUdp, RecordingInput> {
protected:
    // As the control session does: options, token, masquerade port, init.
    Flow& open(const hxproxy::OptionInfo& options, uint16_t masqPort = 0,
               const std::string& destination = "198.51.100.7", uint16_t port = 27015) {
        uint32_t token;
        std::memcpy(&token, kToken, 4);
        const auto remote = hxtest::endpointOf(destination, port, 17, "tunnel");
        // A masquerade port of 0 is the no-masquerade case in the DNS test below.
        return start(std::make_shared<TunnelUdp>(options, remote, token, tokenBytesOf(kTokenRest), masqPort));
    }
    Flow& openKcpFlow() {
        hxproxy::OptionInfo options;
        options.addKcpFlag(1);
        return open(options);
    }
    // The relay answers the flow's next header; true once the flow took it.
    bool acceptedAfterHeader(Flow& flow) {
        // Returns false without answering when the relay's next datagram is not a header.
        if (!isHeader(relayNext())) return false;
        accept();
        return runUntil([&] { return flow.output->isAccepted(); });
    }
    // A payload leaves as one KCP segment: the conversation (the token)
    // first, the framed datagram after the 24-byte segment header.
    void expectSentThroughKcp(Flow& flow) {
        // 18 is the 8-byte payload plus the 10-byte datagram header. The segment reaches the relay
        // only after the virtual ticks pass.
        EXPECT_EQ(flow.output->send(payloadOf(pattern(8)), {}), 18u);
        advanceTicks(16);
        const Bytes segment = relayNext();
        const Bytes framed = dataDatagram(0, 0, 0, "198.51.100.7", 27015, pattern(8));
        ASSERT_EQ(segment.size(), 24 + framed.size()) << "the payload left without KCP";
        EXPECT_TRUE(std::equal(kToken, kToken + 4, segment.begin()));
        EXPECT_TRUE(std::equal(framed.begin(), framed.end(), segment.begin() + 24));
    }
};

TEST_F(TunnelUdpTest, HeaderRepeatsEverySecondUntilTheReplyAndSendsWaitForIt) {
    hxproxy::OptionInfo options;
    options.addMtu(1200);
    options.addEndPointType("hk");
    Flow& flow = open(options);

    const Bytes first = relayNext();
    ASSERT_TRUE(isHeader(first));
    // The length fits in byte 5: 18 covers the 2 bytes at 6-7, the 4-byte token and the 12-byte
    // rest, and the options come on top. Byte 4 carries only the 0x80 bit.
    Bytes expected = {0xAE, 0xDB, 0xCB, 0xEC, 0x80, uint8_t(18 + options.size()), 1, 16};
    expected.insert(expected.end(), kToken, kToken + 4);
    expected.insert(expected.end(), kTokenRest, kTokenRest + 12);
    expected.insert(expected.end(), options.data(), options.data() + options.size());
    EXPECT_EQ(first, expected);

    // Before acceptance, send() refuses with 0 and sends nothing on.
    EXPECT_EQ(flow.output->send(payloadOf(pattern(20)), {}), 0u);
    EXPECT_TRUE(relayQuiet()) << "a payload left before the relay accepted";

    for (int repeat = 0; repeat < 3; ++repeat) {
        // Checking 8 ticks before the period and again at the period pins the resend to exactly
        // kHeaderResendTicks.
        advanceTicks(TunnelUdp::kHeaderResendTicks - 8);
        EXPECT_TRUE(relayQuiet()) << "header before its second";
        advanceTicks(8);
        EXPECT_EQ(relayNext(), expected) << "repeat " << repeat;
    }

    accept(0x42);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
    EXPECT_EQ(flow.input->connected, 1);
    EXPECT_TRUE(flow.session->isRemoteConnected("tunnel"));
    advanceTicks(5 * TunnelUdp::kHeaderResendTicks);
    EXPECT_TRUE(relayQuiet()) << "header after acceptance";

    // A second reply changes nothing: a later header names the first id.
    accept(0x77);
    settle();
    EXPECT_EQ(flow.input->connected, 1);
    // The switch sends a new header, and the flow is not accepted until a reply comes. The six
    // bytes right after the token rest carry the first id, 0x42, ahead of the flow's options.
    flow.output->switchBasicFlow(false);
    const Bytes again = relayNext();
    ASSERT_TRUE(isHeader(again));
    EXPECT_EQ(Bytes(again.begin() + 24, again.begin() + 30), (Bytes{9, 4, 0, 0, 0, 0x42}));
    EXPECT_FALSE(flow.output->isAccepted());
    EXPECT_EQ(flow.output->send(payloadOf(pattern(20)), {}), 0u);
    accept(0x42);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));

    const Bytes payload = pattern(100);
    // 110 is the 100-byte payload plus the 10-byte header.
    EXPECT_EQ(flow.output->send(payloadOf(payload), {}), 110u);
    EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "198.51.100.7", 27015, payload));
}

// A flow its session stopped, restarted in a fresh session, is where init()
// left it on the same socket: the first header again (no session id), no
// acceptance, no fragments from before, and a read loop that takes the
// relay's replies again.
TEST_F(TunnelUdpTest, RestartStartsAfreshOnTheSameSocket) {
    Flow& flow = open({});
    const Bytes header = relayNext();
    ASSERT_TRUE(isHeader(header));
    const auto client = m_client;
    accept(0x42);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
    // The first fragment (flags 1, id 9, index 0) is left pending when status 3 stops the session.
    relaySend(dataDatagram(1, 9, 0, "198.51.100.8", 4000, pattern(100)));
    relaySend(replyBytes(3, 0));
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }));

    flow.input = std::make_shared<RecordingInput>();
    flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.output);
    flow.input->setSession(flow.session);
    flow.output->setSession(flow.session);
    flow.output->restart();
    // The same header bytes and the same client socket show that restart() repeats init's
    // announcement and does not reconnect.
    EXPECT_EQ(relayNext(), header);
    EXPECT_EQ(m_client, client);
    EXPECT_FALSE(flow.output->isAccepted());
    accept(0x43);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
    EXPECT_EQ(flow.input->connected, 1);

    // The last fragment finds no first one; the whole datagram after it arrives.
    relaySend(dataDatagram(3, 9, 1, "198.51.100.8", 4000, pattern(50)));
    relaySend(dataDatagram(0, 0, 0, "198.51.100.7", 27015, pattern(10)));
    ASSERT_TRUE(runUntil([&] { return !flow.input->payloads.empty(); }));
    settle();
    ASSERT_EQ(flow.input->payloads.size(), 1u);
    EXPECT_EQ(flow.input->payloads[0], pattern(10));
}

TEST_F(TunnelUdpTest, StatusThreeStopsTheOutput) {
    Flow& flow = open({});
    ASSERT_TRUE(isHeader(relayNext()));
    relaySend(replyBytes(3, 0));
    // Either sign of the stop satisfies the check, and the flow is no longer accepted afterwards.
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed() || flow.input->shutdowns > 0; }));
    EXPECT_FALSE(flow.output->isAccepted());
}

TEST_F(TunnelUdpTest, CloseSignalOnceAndNeverBeforeAcceptance) {
    {
        Flow& flow = open({});
        ASSERT_TRUE(isHeader(relayNext()));
        flow.output->close();
        EXPECT_TRUE(relayQuiet()) << "close signal before acceptance";
        // A flow closed before acceptance shows no relay address and no handle, and it refuses
        // sends.
        EXPECT_EQ(flow.output->toString(), "udp:");
        EXPECT_EQ(flow.output->getNativeHandle(), -1);
        EXPECT_EQ(flow.output->send(payloadOf(pattern(5)), {}), 0u);
        flow.session->release();
    }
    Flow& flow = open({});
    ASSERT_TRUE(isHeader(relayNext()));
    accept();
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
    // Once accepted, toString names the relay's loopback address and port.
    EXPECT_NE(flow.output->toString().find("|127.0.0.1|" + std::to_string(m_relay->local_endpoint().port())),
              std::string::npos);
    flow.output->close();
    const Bytes signal = relayNext();
    // The close signal is 14 bytes. A second close sends nothing more.
    ASSERT_EQ(signal.size(), 14u);
    EXPECT_TRUE(TD::isCloseSignal(signal));
    flow.output->close();
    EXPECT_TRUE(relayQuiet()) << "a second close signal";
}

TEST_F(TunnelUdpTest, PayloadsAreMaskedAndSplitAtTheFlowsMtu) {
    hxproxy::OptionInfo options;
    options.addMtu(1200);
    uint64_t tag;
    std::memcpy(&tag, kMask, 8);
    options.addUdpSessionTag(tag);
    Flow& flow = open(options);
    ASSERT_TRUE(isHeader(relayNext()));
    accept();
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));

    // Exactly the MTU: one datagram.
    const Bytes whole = pattern(1200);
    auto buffer = payloadOf(whole);
    const size_t offset = buffer->offset();
    // 1210 is the 1200-byte MTU payload plus the 10-byte header. A payload of exactly the MTU is
    // sent whole.
    EXPECT_EQ(flow.output->send(buffer, {}), 1210u);
    EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "198.51.100.7", 27015, masked(whole)));
    // The header was written into the headroom and the offset is put back afterwards. The payload
    // is masked in a copy, so offering it again masks it only once.
    EXPECT_EQ(buffer->offset(), offset) << "the caller's view is put back";
    EXPECT_EQ(buffer->size(), whole.size());
    EXPECT_EQ(Bytes(buffer->c_data(), buffer->c_data() + buffer->size()), whole)
        << "a borrowed datagram is left as it was, not masked";
    // Offered again (as a queued query is after a failed write): masked once.
    EXPECT_EQ(flow.output->send(buffer, {}), 1210u);
    EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "198.51.100.7", 27015, masked(whole)));

    // 1201 bytes split into 1200 + 1. 3000 bytes split into 1200 + 1200 + 600, with indexes 0, 1
    // and 2.
    for (const size_t size : {size_t(1201), size_t(3000)}) {
        const Bytes big = pattern(size, uint8_t(size));
        EXPECT_GT(flow.output->send(payloadOf(big), {}), 0u);
        Bytes joined;
        std::optional<uint8_t> id;
        for (uint8_t index = 0; joined.size() < size; ++index) {
            const Bytes d = relayNext();
            ASSERT_GE(d.size(), 11u);
            // A fragment is the last one when its payload brings the total to the datagram's size.
            // The last fragment carries flags 3 and the others carry 1, and they all share one id.
            const bool last = joined.size() + d.size() - 10 >= size;
            EXPECT_EQ(d[0], last ? 3 : 1);
            EXPECT_EQ(d[1], 6);
            if (!id) id = d[2];
            EXPECT_EQ(d[2], *id);
            EXPECT_EQ(d[3], index);
            EXPECT_LE(d.size() - 10, 1200u);
            joined.insert(joined.end(), d.begin() + 10, d.end());
        }
        // The mask runs over the whole payload before the split, so the joined fragments equal
        // masked(big).
        EXPECT_EQ(joined, masked(big)) << size;
    }
}

TEST_F(TunnelUdpTest, RepliesArriveWholeReassembledAndUnmasked) {
    hxproxy::OptionInfo options;
    uint64_t tag;
    std::memcpy(&tag, kMask, 8);
    options.addUdpSessionTag(tag);
    Flow& flow = open(options);
    ASSERT_TRUE(isHeader(relayNext()));
    accept();
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));

    // A full-size datagram: MTU payload behind its 10-byte header.
    const Bytes full = pattern(1500, 3);
    relaySend(dataDatagram(0, 0, 0, "198.51.100.7", 27015, masked(full)));
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() == 1; }));
    EXPECT_EQ(flow.input->payloads[0], full);
    EXPECT_EQ(flow.input->sources[0], "198.51.100.7:27015");

    // Fragments out of order, masked as one payload.
    const Bytes big = masked(pattern(4000, 9));
    // Fragments arrive as index 1, then the last one (index 2), then index 0. The datagram is
    // delivered once every piece has arrived, unmasked as one payload.
    relaySend(dataDatagram(1, 9, 1, "198.51.100.8", 4000, Bytes(big.begin() + 1500, big.begin() + 3000)));
    relaySend(dataDatagram(3, 9, 2, "198.51.100.8", 4000, Bytes(big.begin() + 3000, big.end())));
    relaySend(dataDatagram(1, 9, 0, "198.51.100.8", 4000, Bytes(big.begin(), big.begin() + 1500)));
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() == 2; }));
    EXPECT_EQ(flow.input->payloads[1], pattern(4000, 9));
    EXPECT_EQ(flow.input->sources[1], "198.51.100.8:4000");

    // Short, malformed and cut-off datagrams never reach the session.
    for (const Bytes& bad : {Bytes(9, 0), Bytes{4, 6, 0, 0, 0, 1, 1, 2, 3, 4, 5},
                             Bytes{0, 30, 0, 0, 0, 1, 1, 2, 3, 4}, replyBytes(1, 1)})
        relaySend(bad);
    // Too long for this flow's MTU: dropped rather than delivered cut.
    relaySend(dataDatagram(0, 0, 0, "198.51.100.7", 1, pattern(9000)));
    // The final small datagram proves that reading went on after the bad ones. Exactly three
    // payloads means none of the bad ones was delivered.
    relaySend(dataDatagram(0, 0, 0, "198.51.100.7", 27015, masked(pattern(10))));
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 3; }));
    settle();
    ASSERT_EQ(flow.input->payloads.size(), 3u);
    EXPECT_EQ(flow.input->payloads[2], pattern(10));
    EXPECT_TRUE(logged("recv udp buffer error, size:9"));
}

TEST_F(TunnelUdpTest, DnsGoesToTheRelaysResolverWithTheTagAtTheMasqueradePort) {
    for (const uint16_t masq : {uint16_t(0), uint16_t(5353)}) {
        SCOPED_TRACE(masq);
        Flow& flow = open({}, masq, "192.0.2.53", 53);
        ASSERT_TRUE(isHeader(relayNext()));
        accept();
        ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
        const Bytes query = pattern(40);
        // The tag "hk" comes from the endpoint given to send(), not from the flow's own endpoint.
        auto remote = hxtest::sharedEndpoint("192.0.2.53", 53, 17, "hk");
        EXPECT_GT(flow.output->send(payloadOf(query), remote), 0u);
        Bytes expected = query;
        // With a masquerade port the query carries the tag record {1, 2, 'h', 'k'}. Without one it
        // goes bare to port 53.
        if (masq) expected.insert(expected.begin(), {1, 2, 'h', 'k'});
        EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "127.0.0.1", masq ? masq : 53, expected));

        relaySend(dataDatagram(0, 0, 0, "127.0.0.1", masq ? masq : 53, pattern(60)));
        ASSERT_TRUE(runUntil([&] { return !flow.input->payloads.empty(); }));
        EXPECT_EQ(flow.input->payloads[0], pattern(60));
        EXPECT_EQ(flow.input->sources[0], "127.0.0.1:53");
        // Releasing an accepted flow's session sends the close signal. Clearing m_flow leaves the
        // fixture ready for the next iteration.
        flow.session->release();
        EXPECT_TRUE(TD::isCloseSignal(relayNext()));
        m_flow = {};
    }
}

TEST_F(TunnelUdpTest, PortUnreachableDoesNotEndTheReadLoop) {
    open({});
    expectReadLoopOutlivesAClosedRelay();
}

TEST_F(TunnelUdpTest, HeaderRepeatsAfterASwitchUntilTheReply) {
    open({});
    expectHeaderRepeatsAfterASwitchUntilTheReply();
}

TEST_F(TunnelUdpTest, AsyncSendWritesTheContentOnly) {
    open({});
    expectAsyncSendWritesTheContentOnly();
}

TEST_F(TunnelUdpTest, KcpFlowSendsThroughItsKcpClient) {
    Flow& flow = openKcpFlow();
    ASSERT_TRUE(acceptedAfterHeader(flow));
    // A KCP flow must create its KCP client without the failure log and send through it.
    EXPECT_FALSE(logged("create kvp v1 failed"));
    expectSentThroughKcp(flow);
}

// The conversation was bound to the old socket: after the switch and the
// relay's new acceptance the flow speaks KCP again, over the new socket.
TEST_F(TunnelUdpTest, KcpFlowKeepsKcpAcrossASwitch) {
    Flow& flow = openKcpFlow();
    ASSERT_TRUE(acceptedAfterHeader(flow));
    flow.output->switchBasicFlow(true);
    ASSERT_TRUE(acceptedAfterHeader(flow));
    // Across the switch the KCP client is created again, not reused, and the segment goes out over
    // the new socket.
    EXPECT_FALSE(logged("KcpUdpClient::create on a used client"));
    expectSentThroughKcp(flow);
}

// The relay refuses a flow's first output (status 3) while the flow goes on
// through another output, and a new tunnel output takes the first one's
// place. A mobile-link switch then moves the outputs still filed, and only
// them: the one taken out stays silent. Announced again under its old header
// it would only be refused again, and its refusal would stop the output that
// replaced it.
TEST_F(TunnelUdpTest, AMobileLinkSwitchMovesTheFiledOutputsNotAStoppedFirstOne) {
    const auto optionsNamed = [](const char* name) {
        hxproxy::OptionInfo options;
        options.addMtu(1200);
        options.addEndPointType(name);
        return options;
    };
    // Matches a header that contains the output's endpoint-type name among its bytes.
    const auto names = [](const Bytes& header, const std::string& name) {
        return isHeader(header) &&
               std::search(header.begin(), header.end(), name.begin(), name.end()) != header.end();
    };
    Flow& flow = open(optionsNamed("first"));
    std::shared_ptr<TunnelUdp> replacement;
    std::shared_ptr<hxtest::FakeOutput> local;
    // A "local" query gets a fake output. Any other query gets a new UDP tunnel output, named
    // "second", which is initialised against the same relay and starts announcing itself.
    flow.session->setCreateOutputCallback([&](const std::shared_ptr<hxproxy::EndPointAdapter>& remote)
                                              -> std::shared_ptr<hxproxy::OutputTransportBase> {
        if (remote->getEndPointType() == "local") {
            local = std::make_shared<hxtest::FakeOutput>(*remote, 9);
            return local;
        }
        uint32_t token;
        std::memcpy(&token, kToken, 4);
        replacement =
            std::make_shared<TunnelUdp>(optionsNamed("second"), *remote, token, tokenBytesOf(kTokenRest), 0);
        replacement->init(*m_io, m_relay->local_endpoint());
        return replacement;
    });
    ASSERT_TRUE(acceptedAfterHeader(flow));
    const auto query = [](const char* tag) { return hxtest::sharedEndpoint("198.51.100.53", 53, 17, tag); };
    // The local output gives the session another output, so refusing the first tunnel output does
    // not close the session.
    flow.session->sendToOutput(payloadOf(pattern(12)), query("local"));
    ASSERT_TRUE(local);

    // Status 3 for id 0x42 refuses the first output. The next tunnel query then creates the
    // replacement.
    relaySend(replyBytes(3, 0x42));
    settle();
    ASSERT_FALSE(flow.session->isClosed()) << "the local output keeps the flow";
    flow.session->sendToOutput(payloadOf(pattern(12)), query("tunnel"));
    ASSERT_TRUE(replacement) << "the first output was not taken out";
    ASSERT_TRUE(names(relayNext(), "second"));
    accept(0x43);
    ASSERT_TRUE(runUntil([&] { return replacement->isAccepted(); }));

    // After the switch only the replacement announces itself again. Once answered, it stays silent
    // for the next three resend periods.
    flow.session->switchBasicFlow(true);
    const Bytes moved = relayNext();
    EXPECT_TRUE(names(moved, "second")) << "the replacement did not move";
    EXPECT_FALSE(names(moved, "first")) << "the stopped first output came back";
    accept(0x43);
    ASSERT_TRUE(runUntil([&] { return replacement->isAccepted(); }));
    for (int second = 0; second < 3; ++second) {
        advanceTicks(TunnelUdp::kHeaderResendTicks);
        EXPECT_TRUE(relayQuiet()) << "a header after the switch was answered";
    }
    // The local output saw the switch exactly once, with true.
    EXPECT_EQ(local->basicFlow, std::vector<bool>{true});
    EXPECT_FALSE(flow.session->isClosed());
}

}  // namespace

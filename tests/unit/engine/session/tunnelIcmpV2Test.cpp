// The ICMP-flow tunnel transport against a scripted relay socket on loopback,
// the header's resend timer in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/flow/optionInfo.h"
#include "engine/session/tunnelDatagram.h"
#include "engine/session/tunnelIcmpV2.h"
#include "tests/unit/engine/session/relayDatagramFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hxproxy::TunnelICMPV2;
using TD = hxproxy::TunnelDatagram;

// Copied into the uint32 token with memcpy, so these bytes lead the token option in order whatever
// the host's byte order.
constexpr uint8_t kToken[4] = {0x21, 0x22, 0x23, 0x24};
constexpr uint8_t kTokenRest[12] = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Records deliveries with the peer and the key they came with.
class RecordingInput : public hxtest::FakeInput {
public:
    // Keeps a copy of each delivery and whether it came with a peer, and reports the whole buffer
    // as taken.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        peers.push_back(peer != nullptr);
        return buffer->size();
    }
    std::vector<Bytes> payloads;
    std::vector<bool> peers;
};

class TunnelIcmpV2Test : public hxtest::RelayDatagramFixture<TunnelICMPV2, RecordingInput> {
protected:
    // As the control session does: options, token, init.
    Flow& open(const hxproxy::OptionInfo& options, const std::string& destination = "198.51.100.7") {
        uint32_t token;
        std::memcpy(&token, kToken, 4);
        const auto remote = hxtest::endpointOf(destination, 0, 1, "hk");
        // The relay token is the four kToken bytes followed by the twelve kTokenRest bytes.
        return start(std::make_shared<TunnelICMPV2>(options, remote, token, tokenBytesOf(kTokenRest)));
    }
    // Consumes the first header, makes the relay accept, and waits until the output reports
    // acceptance, so tests start with a live flow.
    Flow& openAccepted(const hxproxy::OptionInfo& options, const std::string& destination = "198.51.100.7") {
        Flow& flow = open(options, destination);
        EXPECT_TRUE(isHeader(relayNext()));
        accept();
        EXPECT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
        return flow;
    }

    // The icmp header form: 18 token bytes plus the trailing {6, 0} give 20, then the session id
    // option and the options are added. The single length byte only holds small option lists.
    static Bytes expectedHeader(const hxproxy::OptionInfo& options, const Bytes& sessionIdOption = {}) {
        Bytes out = {0xAE, 0xDB, 0xCB, 0xEC, 0x80, uint8_t(20 + sessionIdOption.size() + options.size()),
                     1,    16};
        out.insert(out.end(), kToken, kToken + 4);
        out.insert(out.end(), kTokenRest, kTokenRest + 12);
        out.insert(out.end(), sessionIdOption.begin(), sessionIdOption.end());
        out.insert(out.end(), options.data(), options.data() + options.size());
        out.insert(out.end(), {6, 0});
        return out;
    }
};

TEST_F(TunnelIcmpV2Test, HeaderEndsWithOptionSixAndRepeatsEverySecondUntilTheReply) {
    Flow& flow = open({});
    const Bytes first = relayNext();
    // 6 + 18 + 2 = 26 bytes, with length 0x14 = 20.
    ASSERT_EQ(first.size(), 26u);
    EXPECT_EQ(first, expectedHeader({}));
    EXPECT_EQ(first[4], 0x80);
    EXPECT_EQ(first[5], 0x14);
    EXPECT_EQ(flow.output->getOutputKey(), "tunnel");

    // Before the reply a send returns 0 and writes nothing.
    EXPECT_EQ(flow.output->send(payloadOf(pattern(20)), {}), 0u);
    EXPECT_TRUE(relayQuiet()) << "a payload left before the relay accepted";
    for (int repeat = 0; repeat < 2; ++repeat) {
        // The header repeats only once a full kHeaderResendTicks has passed: silence 8 ticks
        // early, then the same bytes.
        advanceTicks(TunnelICMPV2::kHeaderResendTicks - 8);
        EXPECT_TRUE(relayQuiet()) << "header before its second";
        advanceTicks(8);
        EXPECT_EQ(relayNext(), first) << "repeat " << repeat;
    }
    accept(0x42);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
    // After the reply the input sees exactly one connect, and the periodic header stops.
    EXPECT_EQ(flow.input->connected, 1);
    advanceTicks(5 * TunnelICMPV2::kHeaderResendTicks);
    EXPECT_TRUE(relayQuiet()) << "header after acceptance";

    // A second reply changes nothing; after a switch the header names the
    // first id and sends wait for the next reply.
    accept(0x77);
    settle();
    // A second reply, with id 0x77, neither reconnects nor replaces the stored id.
    EXPECT_EQ(flow.input->connected, 1);
    flow.output->switchBasicFlow(true);
    EXPECT_TRUE(flow.output->getRemoteEndpoint().getIs4g());
    // After the switch the header carries session id option {9, 4} with the first id 0x42, and
    // acceptance drops until the next reply.
    EXPECT_EQ(relayNext(), expectedHeader({}, {9, 4, 0, 0, 0, 0x42}));
    EXPECT_FALSE(flow.output->isAccepted());
    EXPECT_EQ(flow.output->send(payloadOf(pattern(20)), {}), 0u);
    accept(0x42);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); }));
    // 30 = 20 payload bytes plus the 10-byte IPv4 data header.
    EXPECT_EQ(flow.output->send(payloadOf(pattern(20)), {}), 30u);
    EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "198.51.100.7", 0, pattern(20)));
}

TEST_F(TunnelIcmpV2Test, HeaderRepeatsAfterASwitchUntilTheReply) {
    open({});
    expectHeaderRepeatsAfterASwitchUntilTheReply();
}

TEST_F(TunnelIcmpV2Test, DestinationsGoOutUnchangedExceptTheRelaysOwnAddress) {
    hxproxy::OptionInfo options;
    options.addEndPointType("eu");
    const Bytes header = [&] {
        Flow& flow = open(options, "10.10.10.1");
        EXPECT_EQ(flow.output->getRemoteEndpoint().getAddressString(), "127.0.0.1");
        EXPECT_EQ(flow.output->getOutputKey(), "eu");
        return relayNext();
    }();
    EXPECT_EQ(header, expectedHeader(options));
    accept();
    ASSERT_TRUE(runUntil([&] { return m_flow.output->isAccepted(); }));
    EXPECT_GT(m_flow.output->send(payloadOf(pattern(8)), {}), 0u);
    EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "127.0.0.1", 0, pattern(8)));
    // A given destination is written as it is, port 53 included: no
    // loopback substitution, no masquerade port, no tag prefix.
    EXPECT_GT(m_flow.output->send(payloadOf(pattern(8)), hxtest::sharedEndpoint("192.0.2.53", 53, 1, "eu")),
              0u);
    // A default send goes to the remote address with port 0, while an explicit destination keeps
    // its own address and port.
    EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "192.0.2.53", 53, pattern(8)));
    // Releasing and clearing m_flow lets open() start a second flow in the same fixture.
    m_flow.session->release();
    m_flow = {};

    Flow& other = open({}, "10.10.10.2");
    EXPECT_EQ(other.output->getRemoteEndpoint().getAddressString(), "10.10.10.2");
}

TEST_F(TunnelIcmpV2Test, StatusThreeStopsTheWholeSession) {
    Flow& flow = openAccepted({});
    // Status 3 closes the session, shuts the input down once and ends reading, so later data is
    // dropped.
    relaySend(replyBytes(3, 0));
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }));
    EXPECT_FALSE(flow.output->isAccepted());
    EXPECT_EQ(flow.input->shutdowns, 1);
    // The stopped flow reads nothing more.
    relaySend(dataDatagram(0, 0, 0, "198.51.100.7", 0, pattern(56)));
    settle();
    EXPECT_TRUE(flow.input->payloads.empty());
}

TEST_F(TunnelIcmpV2Test, CloseSignalOnceAndNeverBeforeAcceptance) {
    {
        Flow& flow = open({});
        ASSERT_TRUE(isHeader(relayNext()));
        // Closing before acceptance sends no signal. The output then reads as "udp:" with handle
        // -1, and send and recv both return 0.
        flow.output->close();
        EXPECT_TRUE(relayQuiet()) << "close signal before acceptance";
        EXPECT_EQ(flow.output->toString(), "udp:");
        EXPECT_EQ(flow.output->getNativeHandle(), -1);
        EXPECT_EQ(flow.output->send(payloadOf(pattern(5)), {}), 0u);
        EXPECT_EQ(flow.output->recv(payloadOf({})), 0u);
        flow.session->release();
    }
    Flow& flow = openAccepted({});
    // Once accepted, toString names the relay's address and port.
    EXPECT_NE(flow.output->toString().find("|127.0.0.1|" + std::to_string(m_relay->local_endpoint().port())),
              std::string::npos);
    // The first close after acceptance sends one 14-byte close signal, and a second close sends
    // nothing.
    flow.output->close();
    const Bytes signal = relayNext();
    ASSERT_EQ(signal.size(), 14u);
    EXPECT_TRUE(TD::isCloseSignal(signal));
    flow.output->close();
    EXPECT_TRUE(relayQuiet()) << "a second close signal";
}

TEST_F(TunnelIcmpV2Test, PayloadsSplitAtTheMtuAndRepliesArriveWithoutPeerOrKey) {
    hxproxy::OptionInfo options;
    options.addMtu(1200);
    Flow& flow = openAccepted(options);

    // 1200 bytes at MTU 1200 go whole, and the send reports 1210 with the header.
    EXPECT_EQ(flow.output->send(payloadOf(pattern(1200)), {}), 1210u);
    EXPECT_EQ(relayNext(), dataDatagram(0, 0, 0, "198.51.100.7", 0, pattern(1200)));
    const Bytes big = pattern(3000, 3);
    auto buffer = payloadOf(big);
    const size_t offset = buffer->offset();
    EXPECT_GT(flow.output->send(buffer, {}), 0u);
    EXPECT_EQ(buffer->offset(), offset) << "the caller's view is put back";
    Bytes joined;
    // 3000 bytes make fragments of 1200, 1200 and 600: flags 1, 1 and 3, index in byte 3, and at
    // most 1200 payload bytes after the 10-byte header.
    for (uint8_t index = 0; index < 3; ++index) {
        const Bytes d = relayNext();
        ASSERT_GE(d.size(), 11u);
        EXPECT_EQ(d[0], index == 2 ? 3 : 1);
        EXPECT_EQ(d[3], index);
        EXPECT_LE(d.size() - 10, 1200u);
        joined.insert(joined.end(), d.begin() + 10, d.end());
    }
    EXPECT_EQ(joined, big);

    // Whatever source the data header names, deliveries carry no peer.
    relaySend(dataDatagram(0, 0, 0, "203.0.113.9", 77, pattern(56)));
    const Bytes reply = pattern(3000, 9);
    // Fragments of packet 4 arrive in the order 1, 2, 0 and are still delivered as one reassembled
    // reply.
    relaySend(dataDatagram(1, 4, 1, "198.51.100.7", 0, Bytes(reply.begin() + 1200, reply.begin() + 2400)));
    relaySend(dataDatagram(3, 4, 2, "198.51.100.7", 0, Bytes(reply.begin() + 2400, reply.end())));
    relaySend(dataDatagram(1, 4, 0, "198.51.100.7", 0, Bytes(reply.begin(), reply.begin() + 1200)));
    // Short, malformed and other replies never reach the session.
    for (const Bytes& bad : {Bytes(9, 0), Bytes{4, 6, 0, 0, 0, 1, 1, 2, 3, 4, 5}, replyBytes(1, 1)})
        relaySend(bad);
    // The 9-byte datagram, the flags-4 datagram and the status-1 reply deliver nothing, so the
    // three deliveries are the 56 bytes, the reassembled reply and these 10 bytes.
    relaySend(dataDatagram(0, 0, 0, "198.51.100.7", 0, pattern(10)));
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 3; }));
    settle();
    ASSERT_EQ(flow.input->payloads.size(), 3u);
    EXPECT_EQ(flow.input->payloads[0], pattern(56));
    EXPECT_EQ(flow.input->payloads[1], reply);
    EXPECT_EQ(flow.input->payloads[2], pattern(10));
    EXPECT_EQ(flow.input->peers, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(logged("recv icmp buffer error, size:9"));
}

TEST_F(TunnelIcmpV2Test, TemporaryReadErrorsKeepTheLoopGoing) {
    open({});
    expectReadLoopOutlivesAClosedRelay();
}

TEST_F(TunnelIcmpV2Test, AsyncSendWritesTheContentOnly) {
    open({});
    expectAsyncSendWritesTheContentOnly();
}

TEST_F(TunnelIcmpV2Test, OptionFourteenSendsThroughTheKcpClient) {
    hxproxy::OptionInfo options;
    options.addIcmpKcpFlag(0);
    Flow& flow = openAccepted(options);
    EXPECT_TRUE(flow.output->isKcpFlow());
    // 18 = 8 payload bytes plus the 10-byte header. The segment leaves only after 16 ticks pass.
    EXPECT_EQ(flow.output->send(payloadOf(pattern(8)), {}), 18u);
    advanceTicks(16);
    const Bytes segment = relayNext();
    const Bytes framed = dataDatagram(0, 0, 0, "198.51.100.7", 0, pattern(8));
    // 24 bytes sit ahead of the framed datagram, the first four being the token head.
    ASSERT_EQ(segment.size(), 24 + framed.size());
    EXPECT_TRUE(std::equal(kToken, kToken + 4, segment.begin()));
    EXPECT_TRUE(std::equal(framed.begin(), framed.end(), segment.begin() + 24));
    // The session reply is still taken as one.
    relaySend(replyBytes(3, 0));
    // Even on the KCP flow a status-3 reply closes the session.
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }));
}

}  // namespace

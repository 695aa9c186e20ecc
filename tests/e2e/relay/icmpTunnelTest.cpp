// ICMP echo flows end to end: a test input in the client namespace feeds echo
// requests into a session and its TunnelICMPV2, hx-relay in its namespace
// sends them through its raw ICMP socket, and the server namespace's kernel
// answers. The transport is built as the control session builds it: an
// option list and the token the relay was given.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/optionInfo.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "engine/session/tunnelIcmpV2.h"
#include "platform/netif/netif.h"
#include "tests/support/icmpEcho.h"
#include "tests/support/ioPump.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/e2e/relay/datagramTunnelFixture.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

// UDP port the relay listens on in the relay namespace; `openFlow` points each transport at the
// same address and port.
constexpr uint16_t kRelayPort = 7001;
// The relay is given this token at start, and each transport is given it as `tokenWord` and
// `tokenRest`, so both ends hold the same 16 bytes.
const uint8_t kToken[16] = {0xD1, 0xD2, 0xD3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The local side of an ICMP flow as the stack would be: it hands echo
// requests to the session and keeps what comes back.
class EchoInput : public hxproxy::InputTransportBase {
public:
    // Records replies from the session in `received` and counts how many of them came with a peer
    // address.
    EchoInput() : InputTransportBase("tunnel") {}
    // Each datagram the session hands back is copied whole into `received`; returning its full
    // size reports it as delivered.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        received.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        // Counts replies that carry a peer address; the first test expects none.
        if (peer) ++withPeer;
        return buffer->size();
    }
    // This input never takes TCP, so it reports nothing sent.
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return "echo input"; }

    // Sends one echo request, bare or inside an IPv4 packet, through the session to its output;
    // returns 0 once the session has gone, since the input only holds it weakly.
    size_t request(const Bytes& packet) {
        // 640 spare bytes: 512 are kept free in front of the packet by `init_headroom`, and the
        // rest follow it.
        auto buffer = hxproxy::BufferAllocated::create(packet.size() + 640, 0);
        buffer->init_headroom(512);
        buffer->write(packet.data(), packet.size());
        auto session = lockSession();
        return session ? session->sendToOutput(buffer, {}) : 0;
    }

    std::vector<Bytes> received;
    int withPeer = 0;
};

// The request as the stack's raw input hands it over: inside its IPv4 packet.
Bytes inIpv4(const Bytes& message, const std::string& source, const std::string& destination) {
    // Builds a 20-byte IPv4 header in front of `message`: the first 12 bytes are given here, and
    // the two addresses are written at offsets 12 and 16 after the resize pads with zeros.
    Bytes p = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
    // Total length counts header plus message; for example, a 64-byte message gives 84, so p[2] =
    // 0 and p[3] = 0x54.
    const size_t total = 20 + message.size();
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p.resize(20);
    inet_pton(AF_INET, source.c_str(), p.data() + 12);
    inet_pton(AF_INET, destination.c_str(), p.data() + 16);
    // The checksum is taken while bytes 10 and 11 are still zero, then stored big-endian there.
    const uint16_t sum = hxtest::inetChecksum(p.data(), 20);
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
    p.insert(p.end(), message.begin(), message.end());
    return p;
}

// Starts hx-relay on the client link in SetUp, so each test only opens its flows inside the client
// namespace.
class IcmpTunnelE2eTest : public hxtest::DatagramTunnelTest {
protected:
    void SetUp() override {
        DatagramTunnelTest::SetUp();
        if (IsSkipped()) return;
        makeNamespaces();
        // The relay listens for UDP on its side of the client link; `openFlow` connects to this
        // same address and port.
        startRelay({"--udp", m_clientLink.addrB + ":" + std::to_string(kRelayPort)}, kToken);
    }

    // One tunnel flow: the echo input, the ICMP tunnel output and the session joining them, all
    // held here so they outlive the test's loop.
    struct Flow {
        std::shared_ptr<EchoInput> input;
        std::shared_ptr<hxproxy::TunnelICMPV2> output;
        std::shared_ptr<hxproxy::Session> session;
    };

    // Built as the control session builds it; runs inside the client namespace.
    Flow& openFlow(const hxproxy::OptionInfo& options, const std::string& destination) {
        Flow flow;
        // The remote endpoint takes the flow's destination address; the tunnel carries it to the
        // relay.
        const hxproxy::EndPointAdapter remote(asio::ip::make_address_v4(destination), 0, 1, "tunnel", false,
                                              false);
        flow.input = std::make_shared<EchoInput>();
        // Token split as the transport takes it: the first four bytes as a word and the other
        // twelve as a buffer.
        flow.output = std::make_shared<hxproxy::TunnelICMPV2>(options, remote, tokenWord(kToken), tokenRest(kToken));
        flow.session = joinSession(flow.input, flow.output);
        // Initialised after `joinSession`, so the output already has its session; its socket is
        // opened in whatever namespace the calling thread is in.
        flow.output->init(*m_io, udp::endpoint(asio::ip::make_address(m_clientLink.addrB), kRelayPort));
        m_flows.push_back(flow);
        // The reference points into `m_flows` and stays valid only until the next `openFlow`,
        // since `push_back` may reallocate.
        return m_flows.back();
    }

    std::vector<Flow> m_flows;
};

TEST_F(IcmpTunnelE2eTest, EchoRequestsReachTheServersKernelAndTheRepliesComeBackWhole) {
    // Keeps this thread in the client namespace for the whole test, so the tunnel's socket is
    // opened there.
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    hxproxy::OptionInfo options;
    options.addMtu(1200);
    options.addEndPointType("tunnel");
    options.addIcmpFlag();
    Flow& flow = openFlow(options, m_serverLink.addrB);
    // Nothing is sent until the relay has accepted the session.
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "no session reply";

    // Requests go in windows so that no socket buffer on the way overflows.
    constexpr uint16_t kCount = 200, kWindow = 10;
    std::map<uint16_t, Bytes> sent;  // by sequence
    for (uint16_t sequence = 1; sequence <= kCount; ++sequence) {
        // Spreads the requests over seven identifiers, for example sequence 8 gives 0x4000 + 1 ×
        // 0x111 = 0x4111.
        const uint16_t id = uint16_t(0x4000 + (sequence % 7) * 0x111);
        // Odd sequences carry 3000 bytes and even ones 56.
        const Bytes request = hxtest::icmpEchoRequest(id, sequence, sequence % 2 ? 3000 : 56);
        sent[sequence] = request;
        // Every third request (3, 6, 9, …) goes wrapped in IPv4 and the rest go bare; the replies
        // must look the same either way.
        const Bytes packet = sequence % 3 ? request : inIpv4(request, "10.200.0.2", m_serverLink.addrB);
        ASSERT_GT(flow.input->request(packet), 0u) << sequence;
        if (sequence % kWindow == 0) {
            // At each tenth request the loop runs until every request so far has its reply, for
            // example all 20 at sequence 20, so at most ten are ever in flight.
            ASSERT_TRUE(runUntil([&] { return flow.input->received.size() == sequence; }))
                << "replies " << flow.input->received.size() << " of " << sequence;
        }
    }
    EXPECT_EQ(flow.input->withPeer, 0);
    std::map<uint16_t, int> answered;
    for (const Bytes& reply : flow.input->received) {
        ASSERT_GE(reply.size(), 8u);
        // A type byte of 0 is an echo reply, so the tunnel must hand back the bare ICMP message
        // even for requests sent inside IPv4.
        EXPECT_EQ(reply[0], 0) << "an echo reply message, not an IPv4 packet";
        // Summing a message with a valid checksum in place gives zero.
        EXPECT_EQ(hxtest::inetChecksum(reply.data(), reply.size()), 0);
        // The sequence number is read big-endian from bytes 6 and 7 of the ICMP header.
        const uint16_t sequence = uint16_t(reply[6] << 8 | reply[7]);
        ASSERT_TRUE(sent.count(sequence)) << sequence;
        const Bytes& request = sent[sequence];
        EXPECT_EQ(reply.size(), request.size()) << sequence;
        // From byte 4 on, that is identifier, sequence and payload, the reply must equal the
        // request; type, code and checksum are left out.
        EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + 4)) << sequence;
        ++answered[sequence];
    }
    // A reply to each of the 200 sequences, with none missing.
    EXPECT_EQ(answered.size(), size_t(kCount));

    flow.session->close();
    // Closing the session must reach the relay, which then logs its request and reply counts for
    // the flow.
    const auto closed = m_relay->log().waitFor("icmp_close");
    ASSERT_TRUE(closed) << "no close signal reached the relay";
    EXPECT_EQ((*closed)["requests"], kCount);
    EXPECT_EQ((*closed)["replies"], kCount);
    const auto session = m_relay->log().waitFor("icmp_session");
    ASSERT_TRUE(session);
    // The MTU set in the options reaches the relay.
    EXPECT_EQ((*session)["mtu"], 1200);
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

TEST_F(IcmpTunnelE2eTest, AFlowToTheRelaysOwnAddressReachesItsLoopback) {
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    // A flow with empty options to the relay's own address.
    Flow& flow = openFlow({}, "10.10.10.1");
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "no session reply";
    const Bytes request = hxtest::icmpEchoRequest(0x7777, 1, 56);
    ASSERT_GT(flow.input->request(request), 0u);
    ASSERT_TRUE(runUntil([&] { return !flow.input->received.empty(); }))
        << "no reply from the relay's loopback";
    EXPECT_EQ(flow.input->received[0][0], 0);
    EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), flow.input->received[0].begin() + 4));

    const auto session = m_relay->log().waitFor("icmp_session");
    ASSERT_TRUE(session);
    // The header length and tail the relay logs for a session opened with empty options.
    EXPECT_EQ((*session)["header_length"], 26);
    EXPECT_EQ((*session)["header_tail"], "0600");
    const auto destination = m_relay->log().waitFor("icmp_destination");
    ASSERT_TRUE(destination);
    // The relay sends a flow aimed at its own address to its loopback address instead.
    EXPECT_EQ((*destination)["destination"], "127.0.0.1:0");
}

}  // namespace

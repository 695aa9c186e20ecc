// The TLS datagram transports end to end: sessions in a client namespace with
// a TunnelTLSOverUdp or TunnelTLSOverICMP, hx-relay's TLS listener in its
// namespace, and a server namespace behind it with dnsmasq, a UDP echo and
// its kernel answering pings. The transports are built as the control
// session builds them: options with the carrier flag, the relay's token and
// its DNS masquerade port; the relay's certificate is checked against the
// run's authority and name.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/optionInfo.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "engine/session/tunnelTlsOverIcmp.h"
#include "engine/session/tunnelTlsOverUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/icmpEcho.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/e2e/relay/datagramTunnelFixture.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/udpEchoThread.h"
#include "tests/support/udpSocketInput.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/session/streamTestSupport.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

// The name the per-run server certificate is issued for; SetUp registers it through setServerNames
// for the transport's certificate check.
constexpr const char* kCertName = "relay.hx.test";
constexpr uint16_t kTlsPort = 443;
constexpr uint16_t kMasqPort = 5353;
constexpr uint16_t kEchoPort = 9000;
// Given to the relay at start and split by tokenWord and tokenRest into the transport's token
// arguments.
const uint8_t kToken[16] = {0xE1, 0xE2, 0xE3, 0xE4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The local side as the engine's inputs are: datagrams the output refuses
// wait, and go when the output says it may take the next.
class QueueInput : public hxproxy::InputTransportBase {
public:
    // Named "tunnel", the same tag the remote endpoints in these tests carry.
    QueueInput() : InputTransportBase("tunnel") {}
    // Records each datagram coming back from the relay with its source port in host order, or 0
    // when no peer is given. It always reports the whole buffer as taken.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        received.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        sources.push_back(peer ? ntohs(peer->in.sin_port) : 0);
        return buffer->size();
    }
    // These flows carry datagrams only; a TCP upload is refused by returning 0.
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return "queue input"; }
    // Called once the transport can take data, so datagrams offered before the session was ready
    // are sent now.
    void onOutputConnected() override { flush(); }

    // Queues the datagram and tries to send at once. If the output refuses it, it stays first in
    // the queue for the next flush.
    void offer(const Bytes& datagram, std::shared_ptr<hxproxy::EndPointAdapter> to = {}) {
        m_waiting.push_back({datagram, std::move(to)});
        flush();
    }
    // Tests read this to see that the output held some datagrams back.
    size_t waiting() const { return m_waiting.size(); }

    std::vector<Bytes> received;
    std::vector<uint16_t> sources;

private:
    void flush() {
        // lockSession may yield null once the session is gone; then nothing is sent and the queue
        // stays as it is.
        auto session = lockSession();
        while (session && !m_waiting.empty()) {
            // Each buffer has 512 bytes of headroom for the transport's headers and 128 spare
            // bytes at the end beyond the datagram.
            auto buffer = hxproxy::BufferAllocated::create(m_waiting.front().bytes.size() + 640, 0);
            buffer->init_headroom(512);
            buffer->write(m_waiting.front().bytes.data(), m_waiting.front().bytes.size());
            // A return of 0 means the output took nothing. Leaving without popping keeps the order
            // and retries the same datagram first next time.
            if (session->sendToOutput(buffer, m_waiting.front().to) == 0) return;
            m_waiting.pop_front();
        }
    }
    struct Waiting {
        Bytes bytes;
        std::shared_ptr<hxproxy::EndPointAdapter> to;
    };
    std::deque<Waiting> m_waiting;
};

class TlsDatagramE2eTest : public hxtest::DatagramTunnelTest {
protected:
    // When the base SetUp skipped the test, no names are registered and no namespaces are made.
    void SetUp() override {
        DatagramTunnelTest::SetUp();
        if (IsSkipped()) return;
        hxtest::setServerNames({kCertName});
        makeNamespaces();
    }

    void startRelay(std::vector<std::string> extra = {}) {
        // The certificate is issued by the run's authority for the relay's address on the client
        // link and for kCertName, which is what m_anchor and the name check expect.
        const auto& cert = hxtest::TestCertificates::perRun().server(m_clientLink.addrB, kCertName);
        // TLS listener on the relay's client-side address, the per-run key pair, the masquerade
        // port, and dnsmasq in the server namespace as the relay's resolver.
        std::vector<std::string> args = {"--tls",
                                         m_clientLink.addrB + ":" + std::to_string(kTlsPort),
                                         "--cert",
                                         cert.certFile,
                                         "--key",
                                         cert.keyFile,
                                         "--ack-dns-masq-port",
                                         std::to_string(kMasqPort),
                                         "--dns-resolver",
                                         m_serverLink.addrB + ":53"};
        // Extra arguments go after the defaults, so each test adds switches such as the
        // byte-record or answer-code options.
        args.insert(args.end(), extra.begin(), extra.end());
        DatagramTunnelTest::startRelay(args, kToken);
    }

    // TunnelTLSOverICMP takes no masquerade port, so `masq` is used only for the UDP carrier.
    template <typename Transport>
    std::shared_ptr<Transport> makeTransport(const hxproxy::OptionInfo& options,
                                             const hxproxy::EndPointAdapter& remote, uint16_t masq) {
        if constexpr (std::is_same_v<Transport, hxproxy::TunnelTLSOverICMP>) {
            return std::make_shared<Transport>(options, remote, tokenWord(kToken), tokenRest(kToken));
        } else {
            return std::make_shared<Transport>(options, remote, tokenWord(kToken), tokenRest(kToken), masq);
        }
    }

    asio::ip::tcp::endpoint relayEndpoint() const {
        return {asio::ip::make_address(m_clientLink.addrB), kTlsPort};
    }

    // A flow from a queue input; runs inside the client namespace.
    template <typename Transport>
    std::pair<std::shared_ptr<QueueInput>, std::shared_ptr<Transport>> openQueueFlow(
        const hxproxy::OptionInfo& options, const hxproxy::EndPointAdapter& remote, uint16_t masq = 0) {
        // joinSession binds input and output into a session that the tests later reach through
        // m_sessions.back(). init then starts the connection to the relay's TLS endpoint, so the
        // caller must already be inside the client namespace.
        auto input = std::make_shared<QueueInput>();
        auto output = makeTransport<Transport>(options, remote, masq);
        joinSession(input, output);
        output->init(*m_io, relayEndpoint());
        return {input, output};
    }

    // MTU 1200 and the UDP flag, the options the UDP carrier flows use here.
    static hxproxy::OptionInfo udpOptions() {
        hxproxy::OptionInfo options;
        options.addMtu(1200);
        options.addUdpFlag();
        return options;
    }

    // Trust anchor for the run's authority, against which the relay's certificate is verified; the
    // untrusted-certificate test adds a different anchor.
    hxtest::TrustAnchor m_anchor{hxtest::TestCertificates::perRun().caFile()};
};

TEST_F(TlsDatagramE2eTest, DigIsAnsweredByTheRelaysResolverThroughTheMasqueradePortWithTheTag) {
    if (!installed("/usr/bin/dig") || !installed("/usr/sbin/dnsmasq"))
        GTEST_SKIP() << "dig or dnsmasq missing";
    startRelay();
    startDnsmasq();
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    // First with masquerade port 0 and then with kMasqPort. The relay's udp_dns events must report
    // "53" and then "masquerade", in that order.
    for (const uint16_t masq : {uint16_t(0), kMasqPort}) {
        SCOPED_TRACE(masq);
        auto remote =
            hxproxy::EndPointAdapter(asio::ip::make_address_v4("192.0.2.53"), 53, 17, "tunnel", false, false);
        // dig sends to this ephemeral port on loopback; the socket input forwards what arrives
        // into the session.
        udp::socket socket(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
        const uint16_t port = socket.local_endpoint().port();
        auto input = hxtest::UdpSocketInput::create(std::move(socket), remote, "tunnel");
        auto output = makeTransport<hxproxy::TunnelTLSOverUdp>(udpOptions(), remote, masq);
        auto session = joinSession(input, output);
        output->init(*m_io, relayEndpoint());
        input->start();
        ASSERT_TRUE(runUntil([&] { return output->isEstablished(); })) << "no session reply";

        // The answer is larger than the flow's MTU: the relay's data side
        // cuts it, the TLS carrier sends it whole.
        const auto result =
            runClientProgram({"dig", "@127.0.0.1", "-p", std::to_string(port), "+bufsize=4096", "+ignore",
                              "+time=10", "+tries=1", "big.test", "TXT"},
                             std::chrono::seconds(60));
        ASSERT_EQ(result.exitCode, 0) << result.output;
        // dig prints "tc" among the flags of a truncated reply, so the absence of that line means
        // the answer came back whole.
        EXPECT_EQ(result.output.find("flags: qr aa tc"), std::string::npos) << "truncated answer";
        for (const auto& record : m_records)
            EXPECT_NE(result.output.find(record), std::string::npos) << record;
        // A single datagram counted means one query was enough for the whole answer.
        EXPECT_EQ(input->datagramsSent(), 1u);
        session->close();
    }
    const auto dns = m_relay->log().events("udp_dns");
    ASSERT_EQ(dns.size(), 2u);
    EXPECT_EQ(dns[0]["via"], "53");
    EXPECT_EQ(dns[1]["via"], "masquerade");
    // The masquerade query is tagged with the remote's "tunnel" tag, since no game area is
    // configured in this fixture.
    EXPECT_EQ(dns[1]["tag"], "tunnel");
    const auto sessions = m_relay->log().events("tls_datagram_session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["carrier"], "udp");
    // Closing the session must make the relay end its UDP flow as well.
    EXPECT_TRUE(m_relay->log().waitFor("udp_close")) << "the flow outlived its stream";
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

// 500 distinct 200-byte datagrams go through the echo. Bytes 0 and 1 hold the index big-endian (i
// = 300 gives 0x01, 0x2C), so no two are equal.
TEST_F(TlsDatagramE2eTest, BurstOfSmallDatagramsToAnEchoComesBackComplete) {
    startRelay();
    m_echo = std::make_unique<hxtest::UdpEchoThread>(*m_serverNs, m_serverLink.addrB, kEchoPort, 4 << 20);
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    auto remote = hxproxy::EndPointAdapter(asio::ip::make_address_v4(m_serverLink.addrB), kEchoPort, 17,
                                           "tunnel", false, false);
    const auto flow = openQueueFlow<hxproxy::TunnelTLSOverUdp>(udpOptions(), remote, kMasqPort);
    const auto& input = flow.first;
    const auto& output = flow.second;
    ASSERT_TRUE(runUntil([&] { return output->isEstablished(); })) << "no session reply";
    constexpr size_t kCount = 500, kSize = 200;
    // Counted in maps, so the echo may return them in any order, but every datagram must come back
    // exactly once.
    std::map<Bytes, int> sent;
    for (size_t i = 0; i < kCount; ++i) {
        Bytes datagram(kSize);
        for (size_t j = 0; j < kSize; ++j) datagram[j] = uint8_t(i * 7 + j);
        datagram[0] = uint8_t(i >> 8);
        datagram[1] = uint8_t(i);
        ++sent[datagram];
        input->offer(datagram);
    }
    // Offered in one quick burst, so the output must refuse some, which stay queued until it asks
    // for more.
    EXPECT_GT(input->waiting(), 0u) << "one datagram is written at a time";
    ASSERT_TRUE(runUntil([&] { return input->received.size() >= kCount; }, std::chrono::seconds(60)))
        << input->received.size() << " of " << kCount << " came back";
    std::map<Bytes, int> back;
    for (const auto& d : input->received) ++back[d];
    EXPECT_EQ(back, sent);
    // Every reply must come from the echo's port, not from the relay's own ports.
    for (uint16_t port : input->sources) EXPECT_EQ(port, kEchoPort);
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

TEST_F(TlsDatagramE2eTest, IcmpEchoesComeBackAndTheTunGatewayIsTheRelayItself) {
    startRelay();
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    struct Case {
        std::string destination;
        std::string relaySees;
    };
    const Case cases[] = {{m_serverLink.addrB, m_serverLink.addrB}, {"10.10.10.1", "127.0.0.1"}};
    // The echo id changes for each case, so the two sessions' echoes differ.
    uint16_t id = 0x4242;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const hxproxy::EndPointAdapter remote(asio::ip::make_address_v4(c.destination), 0, 1, "tunnel", false,
                                              false);
        const auto flow = openQueueFlow<hxproxy::TunnelTLSOverICMP>(hxproxy::OptionInfo{}, remote);
        const auto& input = flow.first;
        const auto& output = flow.second;
        ASSERT_TRUE(runUntil([&] { return output->isEstablished(); })) << "no session reply";
        EXPECT_EQ(output->getRemoteEndpoint().getAddressString(), c.relaySees);
        constexpr uint16_t kEchoes = 5;
        for (uint16_t sequence = 1; sequence <= kEchoes; ++sequence)
            input->offer(hxtest::icmpEchoRequest(id, sequence, 56));
        ASSERT_TRUE(runUntil([&] { return input->received.size() >= kEchoes; })) << input->received.size();
        for (uint16_t i = 0; i < kEchoes; ++i) {
            const Bytes& reply = input->received[i];
            ASSERT_GE(reply.size(), 8u);
            // ICMP type 0 is an echo reply. Byte 7 is the low byte of the big-endian sequence
            // number, so replies must arrive in sequence order 1 to 5.
            EXPECT_EQ(reply[0], 0) << "an echo reply";
            EXPECT_EQ(reply[7], i + 1);
        }
        // The relay's log must name the address it pinged, with port 0.
        EXPECT_TRUE(m_relay->log().waitFor("icmp_destination", {{"destination", c.relaySees + ":0"}}));
        ++id;
    }
    const auto sessions = m_relay->log().events("tls_datagram_session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["carrier"], "icmp");
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

// The relay is started with its byte-record option on. The sizes range from 1 to 1400 bytes, and
// 1400 is larger than the flow's MTU of 1200.
TEST_F(TlsDatagramE2eTest, RecordsInOneByteTlsRecordsAreDeliveredWholeAndOnce) {
    startRelay({"--tls-datagram-byte-records", "on"});
    m_echo = std::make_unique<hxtest::UdpEchoThread>(*m_serverNs, m_serverLink.addrB, kEchoPort, 4 << 20);
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    auto remote = hxproxy::EndPointAdapter(asio::ip::make_address_v4(m_serverLink.addrB), kEchoPort, 17,
                                           "tunnel", false, false);
    const auto flow = openQueueFlow<hxproxy::TunnelTLSOverUdp>(udpOptions(), remote);
    const auto& input = flow.first;
    const auto& output = flow.second;
    ASSERT_TRUE(runUntil([&] { return output->isEstablished(); })) << "no session reply";
    std::vector<Bytes> sent;
    for (size_t size : {1u, 20u, 300u, 1400u}) {
        Bytes datagram(size);
        for (size_t j = 0; j < size; ++j) datagram[j] = uint8_t(size + j * 3);
        sent.push_back(datagram);
        input->offer(datagram);
    }
    ASSERT_TRUE(runUntil([&] { return input->received.size() >= sent.size(); })) << input->received.size();
    // Waits one more second so that any late duplicate would arrive. The vector comparison then
    // checks order, content, and count together.
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(input->received, sent);
}

TEST_F(TlsDatagramE2eTest, RefusalStopsTheSessionAndCode7OnlyKeepsItFromSending) {
    struct Case {
        const char* code;
        bool stops;
    };
    // Code 3 must close the session. Code 7 must leave it open without ever accepting it.
    for (const Case c : {Case{"3", true}, Case{"7", false}}) {
        SCOPED_TRACE(c.code);
        // Each case starts its own relay and stops it at the end of the iteration, so the next
        // startRelay begins with a fresh log.
        startRelay({"--tls-datagram-answer", c.code});
        {
            hxtest::NetNamespace::Enter inClient(*m_clientNs);
            auto remote = hxproxy::EndPointAdapter(asio::ip::make_address_v4(m_serverLink.addrB), kEchoPort,
                                                   17, "tunnel", false, false);
            const auto flow = openQueueFlow<hxproxy::TunnelTLSOverUdp>(udpOptions(), remote);
            const auto& input = flow.first;
            const auto& output = flow.second;
            const auto& session = m_sessions.back();
            // Waits until the relay has logged the session header, so the answer code is sent
            // before the datagram is offered.
            ASSERT_TRUE(runUntil([&] { return !m_relay->log().events("tls_datagram_session").empty(); }));
            input->offer(Bytes(10, 1));
            if (c.stops) {
                EXPECT_TRUE(runUntil([&] { return session->isClosed(); }));
            } else {
                runUntil([] { return false; }, std::chrono::seconds(1));
                EXPECT_FALSE(session->isClosed());
                // With code 7 the datagram is still queued, proving nothing was sent while the
                // session stood unaccepted.
                EXPECT_EQ(input->waiting(), 1u) << "a datagram went out before the session was accepted";
            }
            EXPECT_FALSE(output->isEstablished());
        }
        // The relay must exit with status 0; its output is shown when it does not.
        EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        m_relay.reset();
    }
}

TEST_F(TlsDatagramE2eTest, UntrustedRelayCertificateStopsTheSession) {
    startRelay();
    // Adds an anchor from the default CA file rather than from the run's authority.
    hxtest::TrustAnchor other(hxproxy::ClientConfigure::kDefaultTlsCaFile);
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    auto remote = hxproxy::EndPointAdapter(asio::ip::make_address_v4(m_serverLink.addrB), kEchoPort, 17,
                                           "tunnel", false, false);
    const auto flow = openQueueFlow<hxproxy::TunnelTLSOverUdp>(udpOptions(), remote);
    const auto& output = flow.second;
    // The handshake check fails, so the session closes and the transport never becomes
    // established.
    EXPECT_TRUE(runUntil([&] { return m_sessions.back()->isClosed(); }));
    EXPECT_FALSE(output->isEstablished());
    EXPECT_TRUE(m_relay->log().waitFor("closed", {}, std::chrono::seconds(5)));
    // The relay must not log a datagram session, so no session header reached it before
    // verification.
    EXPECT_TRUE(m_relay->log().events("tls_datagram_session").empty())
        << "a header crossed an unverified stream";
}

}  // namespace

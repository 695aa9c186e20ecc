// TunnelTcp against a scripted relay on loopback: the connect request byte
// for byte, the reply in all its shapes (split, followed by data, refused,
// garbage, never sent), the scrambled stream positions, the send paths
// (before the reply, queued in order, refused for the stack, after close),
// and the stack's wake-up after a refused upload, in virtual time where
// time matters.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/flow/optionInfo.h"
#include "engine/session/session.h"
#include "engine/session/streamScrambler.h"
#include "engine/session/tunnelTcp.h"
#include "engine/session/tunnelTlsOverTcp.h"
#include "platform/netif/netif.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using hxproxy::TunnelTcp;

constexpr uint64_t kTag = 0x0123456789ABCDEFull;
// kToken's first four bytes become the tunnel's head and the remaining twelve become its rest.
const Bytes kToken = {0x11, 0x22, 0x33, 0x44, 0xA0, 0xA1, 0xA2, 0xA3,
                      0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};

Bytes tagBytes() {
    // OptionInfo writes the tag least significant byte first.
    Bytes out(8);
    // For kTag this gives out[0] = 0xEF and out[7] = 0x01, the key the scrambled tests XOR with.
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(kTag >> (8 * i));
    return out;
}

// Builds a 14-byte relay reply: byte 0 is 5, bytes 1 to 3 carry the codes, bytes 10 to 13 carry
// the session id, and everything else is zero. The tests treat b1 == 0 as accepted; with b1 == 3,
// a b3 of 7 and a b3 of 6 end differently.
Bytes reply(uint8_t b1, uint8_t b2 = 0, uint8_t b3 = 0, const Bytes& id = {0xDE, 0xAD, 0xBE, 0xEF}) {
    Bytes out(14, 0);
    out[0] = 5;
    out[1] = b1;
    out[2] = b2;
    out[3] = b3;
    std::copy(id.begin(), id.end(), out.begin() + 10);
    return out;
}

hxproxy::BufferPtr bufferOf(const std::string& text) {
    hxproxy::BufferPtr buffer = hxproxy::newFrameBuffer();
    buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return buffer;
}

// Accepts one connection, records every byte and writes what it is told.
class ScriptedRelay {
public:
    // Only one connection is ever accepted, so a case that needs a new connection also needs a new
    // relay, which freshRelay provides.
    explicit ScriptedRelay(asio::io_context& io) : m_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        m_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) return;
            m_socket.emplace(std::move(socket));
            read();
        });
    }
    tcp::endpoint endpoint() const { return m_acceptor.local_endpoint(); }
    bool connected() const { return m_socket.has_value(); }
    bool closedByPeer() const { return m_eof; }

    // The request once it is complete, else 0.
    size_t requestSize() const {
        // The length is bytes 4 and 5, big-endian, with the top bit masked off, and the request is
        // 6 header bytes plus that length. Example: 0x80 and 0x38 give length 56 and size 62.
        if (received.size() < 6) return 0;
        const size_t size = 6 + (((received[4] << 8) | received[5]) & 0x7FFF);
        return received.size() >= size ? size : 0;
    }
    Bytes afterRequest() const {
        const size_t size = requestSize();
        // Stays empty until the request is complete; after that it holds every byte the tunnel
        // sent behind it.
        return size ? Bytes(received.begin() + long(size), received.end()) : Bytes();
    }

    void write(Bytes bytes) {
        m_writes.push_back(std::move(bytes));
        // Blocks until all bytes are written, and needs an accepted socket. The copy kept in
        // m_writes holds the bytes for the relay's lifetime.
        asio::write(*m_socket, asio::buffer(m_writes.back()));
    }
    void close() {
        boost::system::error_code ignored;
        if (m_socket) m_socket->close(ignored);
    }
    // Before destruction: pending handlers refer to this object.
    void shutdown() {
        close();
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }

    Bytes received;

private:
    // Any error, whether end of stream or a local close, ends the read loop and sets m_eof, which
    // closedByPeer reports.
    void read() {
        m_socket->async_read_some(
            asio::buffer(m_chunk), [this](const boost::system::error_code& ec, size_t n) {
                if (ec) {
                    m_eof = true;
                    return;
                }
                received.insert(received.end(), m_chunk.begin(), m_chunk.begin() + long(n));
                read();
            });
    }

    tcp::acceptor m_acceptor;
    std::optional<tcp::socket> m_socket;
    // Each read takes up to 64 KiB. Larger bursts arrive over several reads and are appended in
    // order.
    std::array<uint8_t, 65536> m_chunk{};
    std::deque<Bytes> m_writes;
    bool m_eof = false;
};

struct FlowSetup {
    bool scramble = false;
    std::string address = "198.51.100.7";
    uint16_t port = 8080;
    bool stackFlow = false;
    uint32_t gameId = 0;
    Bytes token = kToken;
};

class TcpTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        // Global settings are saved here so TearDown can restore them. Every test starts with no
        // local address and no uplink interface.
        m_savedAddress = settings->m_localAddress;
        m_savedTimeout = settings->m_tcpTunnelTimeout;
        settings->m_localAddress.clear();
        hxplatform::netif::setUplinkInterface("");
        m_io = boost::make_shared<asio::io_context>();
        m_relay = std::make_unique<ScriptedRelay>(*m_io);
    }
    void TearDown() override {
        // The flow is released before the relay shuts down, so the tunnel closes its own socket
        // first.
        if (m_flow.session) m_flow.session->release();
        m_flow = {};
        m_relay->shutdown();
        // Handlers queued by the closes still refer to the relay, so settle runs them before the
        // relay is destroyed.
        settle();
        m_relay.reset();
        // Tests that switched to virtual time leave it here, so later tests use the real clock.
        hxproxy::AsioClock::setManual(false);
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localAddress = m_savedAddress;
        settings->m_tcpTunnelTimeout = m_savedTimeout;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }

    // Drives the shared io_context until done holds or 20 s pass, and reports which happened.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return hxtest::runIoUntil(*m_io, done, limit);
    }
    void freshRelay() {
        // The old relay is drained before it is replaced, because its pending handlers capture it.
        m_relay->shutdown();
        settle();
        m_relay = std::make_unique<ScriptedRelay>(*m_io);
    }
    // Runs the loop for 100 ms of real time, so queued handlers and local socket I/O can finish.
    void settle() { hxtest::runIoFor(*m_io, std::chrono::milliseconds(100)); }


    struct Flow {
        std::shared_ptr<FakeInput> input;
        std::shared_ptr<TunnelTcp> tunnel;
        std::shared_ptr<hxproxy::Session> session;
        // What the control session that made the tunnel hears.
        std::shared_ptr<std::vector<bool>> answers;
    };

    // Builds a plain TunnelTcp the way makeTunnel does, but with a FakeInput, an optional IPv6
    // destination and an answer observer, then starts its connect to the current relay. Nothing
    // happens until the loop runs. m_flow is overwritten, so callers release the previous flow
    // first.
    Flow& open(const FlowSetup& setup = {}) {
        hxproxy::OptionInfo options;
        options.addSourceEndpoint("10.99.0.2", 40000);
        if (setup.scramble) options.addSessionTag(kTag);
        options.addEndPointType("tunnel");
        const auto ip = asio::ip::make_address(setup.address);
        hxproxy::EndPointAdapter remote =
            ip.is_v4() ? hxproxy::EndPointAdapter(ip.to_v4(), setup.port, 6, "tunnel", false, false)
                       : hxproxy::EndPointAdapter(ip.to_v6(), setup.port, 6, "tunnel", false, false);
        remote.setGameId(setup.gameId);
        remote.m_stackSession = setup.stackFlow;
        uint32_t head = 0;
        std::memcpy(&head, setup.token.data(), 4);
        hxproxy::BufferPtr rest = hxproxy::newBuffer(12);
        rest->write(setup.token.data() + 4, setup.token.size() - 4);
        // The raw option bytes are kept so tests can compare them with the tail of the connect
        // request.
        m_options.assign(options.data(), options.data() + options.size());
        m_flow.input = std::make_shared<FakeInput>("tunnel");
        m_flow.tunnel = std::make_shared<TunnelTcp>(options, remote, head, rest);
        m_flow.answers = std::make_shared<std::vector<bool>>();
        // The lambda captures the shared vector rather than the flow, so it stays valid after
        // m_flow is reset.
        m_flow.tunnel->setAnswerObserver([answers = m_flow.answers](bool accepted) { answers->push_back(accepted); });
        m_flow.session = std::make_shared<hxproxy::Session>(m_io, m_flow.input, m_flow.tunnel);
        m_flow.input->setSession(m_flow.session);
        m_flow.tunnel->setSession(m_flow.session);
        // The session is set on both ends before init, because init starts the connect that
        // reports to it.
        m_flow.tunnel->init(*m_io, m_relay->endpoint());
        return m_flow;
    }

    // Opens a flow and has the relay accept it.
    Flow& established(const FlowSetup& setup = {}) {
        // Uses EXPECT, since a gtest fatal assertion cannot return a reference. On failure the
        // flow comes back unestablished and later checks fail.
        open(setup);
        EXPECT_TRUE(runUntil([&] { return m_relay->requestSize() != 0; }));
        m_relay->write(reply(0));
        EXPECT_TRUE(runUntil([&] { return m_flow.tunnel->isEstablished(); }));
        return m_flow;
    }

    std::string deliveredText() const {
        std::string all;
        for (const auto& d : m_flow.input->delivered) all += d.bytes;
        return all;
    }

    boost::shared_ptr<asio::io_context> m_io;
    std::unique_ptr<ScriptedRelay> m_relay;
    Flow m_flow;
    Bytes m_options;
    std::string m_savedAddress;
    uint32_t m_savedTimeout = 15;
};

TEST_F(TcpTunnelTest, ConnectRequestCarriesHeaderTokenDestinationAndOptions) {
    struct Case {
        const char* name;
        std::string address;
        Bytes token;
        Bytes expectedAddress;
        Bytes expectedTokenRest;
    };
    const Case cases[] = {
        {"IPv4 destination",
         "198.51.100.7",
         kToken,
         {198, 51, 100, 7},
         Bytes(kToken.begin() + 4, kToken.end())},
        {"IPv6 text: all ones",
         "2001:db8::1",
         kToken,
         {255, 255, 255, 255},
         Bytes(kToken.begin() + 4, kToken.end())},
        {"short login token: zero-filled",
         "198.51.100.7",
         {1, 2, 3, 4, 9, 8, 7},
         {198, 51, 100, 7},
         {9, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        freshRelay();
        FlowSetup setup;
        setup.address = tc.address;
        // 0x1F90 is 8080 and must appear big-endian, as 0x1F then 0x90, at offsets 28 and 29.
        setup.port = 0x1F90;
        setup.token = tc.token;
        open(setup);
        ASSERT_TRUE(runUntil([&] { return m_relay->requestSize() != 0; }));
        const Bytes& r = m_relay->received;
        // 42 fixed bytes plus the options: a 6-byte header whose length counts the 36 fixed body
        // bytes plus the options.
        ASSERT_EQ(m_relay->requestSize(), 42 + m_options.size());
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0xAE, 0xDB, 0xCB, 0xEC}));
        const size_t length = 36 + m_options.size();
        // The length's high byte has the top bit set. With 20 option bytes the length is 56, so
        // the two bytes are 0x80 and 0x38.
        EXPECT_EQ(r[4], uint8_t(0x80 | (length >> 8)));
        EXPECT_EQ(r[5], uint8_t(length));
        EXPECT_EQ(r[6], 1);
        EXPECT_EQ(r[7], 16);
        // Next come the token head as given, then the twelve-byte rest. The 7-byte token leaves 3
        // rest bytes followed by nine zeros.
        EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 12), Bytes(tc.token.begin(), tc.token.begin() + 4));
        EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 24), tc.expectedTokenRest);
        EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 30), (Bytes{2, 16, 0, 2, 0x1F, 0x90}));
        // For an IPv6 destination this four-byte field holds four 0xFF bytes instead of an
        // address.
        EXPECT_EQ(Bytes(r.begin() + 30, r.begin() + 34), tc.expectedAddress);
        EXPECT_EQ(Bytes(r.begin() + 34, r.begin() + 42), Bytes(8, 0));
        EXPECT_EQ(Bytes(r.begin() + 42, r.begin() + long(m_relay->requestSize())), m_options);
        // Nothing is sent before the reply.
        EXPECT_EQ(m_flow.tunnel->send(bufferOf("early"), nullptr), 0u);
        // Exactly one connect notification so far; the reply case expects a second one after the
        // reply.
        EXPECT_EQ(m_flow.input->connected, 1);
        // Released before the next case so its socket and timers end before the relay is replaced.
        m_flow.session->release();
        m_flow = {};
    }
}

TEST_F(TcpTunnelTest, ReplyShapesDecideTheOutcome) {
    struct Case {
        const char* name;
        std::vector<Bytes> writes;  // each written on its own, the loop turning in between
        bool established;
        uint32_t reason;
        std::string data;  // delivered to the input
        std::vector<bool> answers;  // accepted or refused, told once
    };
    Bytes withData = reply(0);
    // The reply followed by "hello" in one write; the bytes past the 14th must reach the input as
    // data.
    for (char c : std::string("hello")) withData.push_back(uint8_t(c));
    const Bytes accepted = reply(0);
    const Case cases[] = {
        {"accepted", {accepted}, true, 0, "", {true}},
        {"accepted in three reads",
         {Bytes(accepted.begin(), accepted.begin() + 1), Bytes(accepted.begin() + 1, accepted.begin() + 9),
          Bytes(accepted.begin() + 9, accepted.end())},
         true,
         0,
         "",
         {true}},
        {"server speaks first: data behind the reply", {withData}, true, 0, "hello", {true}},
        // The relay took the session up; the far end is what failed.
        {"destination unreachable", {reply(3, 0, 7)}, false, TunnelTcp::kCloseRemoteUnreachable, "", {true}},
        {"another failure code", {reply(3, 0, 6)}, false, TunnelTcp::kCloseHandshakeFailed, "", {false}},
        {"garbage",
         {Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', '\r', '\n'}},
         false,
         TunnelTcp::kCloseHandshakeFailed,
         "",
         {false}},
        {"garbage shorter than a reply", {Bytes{'X'}}, false, TunnelTcp::kCloseHandshakeFailed, "", {false}},
        // As a relay does with a session of a login it never saw.
        {"relay closes before replying", {}, false, 0, "", {false}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        freshRelay();
        open();
        ASSERT_TRUE(runUntil([&] { return m_relay->requestSize() != 0; }));
        for (const auto& bytes : tc.writes) {
            m_relay->write(bytes);
            // Settling after each write makes every piece arrive in its own read, so a reply split
            // across reads is covered.
            settle();
        }
        // With no writes the relay closes instead. The tunnel must record reason 0 and a refusal.
        if (tc.writes.empty()) m_relay->close();
        if (tc.established) {
            ASSERT_TRUE(runUntil([&] { return m_flow.tunnel->isEstablished(); }));
            int32_t expectedId = 0;
            const uint8_t idBytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
            // The id is bytes 10 to 13 copied as they lie, so building the expected int32 the same
            // way makes the check independent of byte order.
            std::memcpy(&expectedId, idBytes, 4);
            EXPECT_EQ(m_flow.tunnel->getSessionId(), expectedId) << "the id bytes as received";
            EXPECT_FALSE(m_flow.session->isClosed());
            EXPECT_EQ(m_flow.input->connected, 2) << "after the connection and after the reply";
            if (!tc.data.empty()) {
                ASSERT_TRUE(runUntil([&] { return !m_flow.input->delivered.empty(); }));
            }
            EXPECT_EQ(deliveredText(), tc.data);
        } else {
            ASSERT_TRUE(runUntil([&] { return m_flow.session->isClosed(); }));
            EXPECT_FALSE(m_flow.tunnel->isEstablished());
            EXPECT_TRUE(m_flow.input->delivered.empty());
        }
        // Per the table, code 7 ends with kCloseRemoteUnreachable yet answers accepted. Code 6 and
        // garbage, even a single byte, end with kCloseHandshakeFailed and a refusal.
        EXPECT_EQ(m_flow.tunnel->getCloseReason(), tc.reason);
        EXPECT_EQ(*m_flow.answers, tc.answers);
        m_flow.session->release();
        m_flow = {};
    }
}

// A failed TLS flow to a name that may be polluted counts towards the
// anti-pollution switch; a failure elsewhere or a flow that ends well does not.
TEST_F(TcpTunnelTest, FailedTlsVisitToAListedNameIsReportedOnce) {
    rapidjson::Document doc;
    // The threshold is one failed visit and the only listed name is a.test.
    doc.Parse(R"({"divert":{"dnsPollution":{"domainCheck":["a.test"],"domainVisitFailedTime":1}}})");
    auto config = std::make_shared<hxproxy::DnsPollutionConfigMgr>();
    ASSERT_TRUE(config->parse(doc));
    auto* checker = hxproxy::DnsPollutionChecker::instance();
    checker->initial(m_io, config);
    hxproxy::DnsResIpToDomain::instance()->update("198.51.100.7", "a.test");

    const struct {
        const char* name;
        uint16_t port;
        Bytes answer;
    } quiet[] = {{"another port", 8443, reply(3, 0, 6)}, {"accepted", 443, reply(0)}};
    for (const auto& tc : quiet) {
        SCOPED_TRACE(tc.name);
        freshRelay();
        FlowSetup setup;
        setup.port = tc.port;
        open(setup);
        ASSERT_TRUE(runUntil([&] { return m_relay->requestSize() != 0; }));
        m_relay->write(tc.answer);
        settle();
        m_flow.session->release();
        m_flow = {};
        EXPECT_EQ(checker->GenerateReportJson(), "");
    }
    // With a threshold of one, a single counted failure would already have enabled it, so this
    // shows nothing was counted.
    EXPECT_FALSE(checker->isEnabled());

    freshRelay();
    FlowSetup setup;
    setup.port = 443;
    open(setup);
    ASSERT_TRUE(runUntil([&] { return m_relay->requestSize() != 0; }));
    // A refusal on port 443 to the mapped address is the one case that must be counted.
    m_relay->write(reply(3, 0, 6));
    ASSERT_TRUE(runUntil([&] { return m_flow.session->isClosed(); }));
    m_flow.session->release();
    m_flow = {};
    const std::string report = checker->GenerateReportJson();
    EXPECT_NE(report.find(R"("type":"tls_visit_failed","domain":"a.test")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("count":1)"), std::string::npos) << report;
    EXPECT_TRUE(checker->isEnabled());
    // Both singletons are reset so later tests see no pollution state.
    checker->deInitial();
    hxproxy::DnsResIpToDomain::instance()->clear();
}

TEST_F(TcpTunnelTest, SilentRelayTimesOutWithReasonOne) {
    hxproxy::AsioClock::setManual(true);
    hxproxy::ClientConfigure::instance()->m_tcpTunnelTimeout = 15;
    open();
    ASSERT_TRUE(runUntil([&] { return m_relay->requestSize() != 0; }));
    // With a timeout of 15, the flow must still be open 2 ticks before 15 × 1024 = 15360 ticks and
    // closed once the clock reaches that mark.
    hxproxy::AsioClock::advance(hxproxy::TimeType(15 * 1024 - 2));
    settle();
    EXPECT_FALSE(m_flow.session->isClosed());
    hxproxy::AsioClock::advance(hxproxy::TimeType(2));
    ASSERT_TRUE(runUntil([&] { return m_flow.session->isClosed(); }));
    EXPECT_EQ(m_flow.tunnel->getCloseReason(), TunnelTcp::kCloseConnectFailed);
    // A timeout gives reason kCloseConnectFailed and no answer to the control session, unlike an
    // explicit refusal.
    EXPECT_TRUE(m_flow.answers->empty()) << "a silent relay is no refusal";
    // The relay sees its connection end.
    m_flow.session->release();
    // Releasing the session closes the socket, which the relay's read loop sees as an error.
    EXPECT_TRUE(runUntil([&] { return m_relay->closedByPeer(); }));
}

TEST_F(TcpTunnelTest, EstablishedFlowNeverTimesOut) {
    hxproxy::AsioClock::setManual(true);
    hxproxy::ClientConfigure::instance()->m_tcpTunnelTimeout = 15;
    established();
    // 61440 ticks is four times the handshake deadline, so that timer must have been cancelled
    // once the reply arrived.
    hxproxy::AsioClock::advance(hxproxy::TimeType(60 * 1024));
    settle();
    EXPECT_FALSE(m_flow.session->isClosed());
    EXPECT_EQ(m_flow.tunnel->getCloseReason(), 0u);
}

TEST_F(TcpTunnelTest, ScramblingKeepsAPositionPerDirection) {
    FlowSetup setup;
    setup.scramble = true;
    established(setup);
    ASSERT_TRUE(m_flow.tunnel->isScrambled());
    const Bytes key = tagBytes();
    EXPECT_EQ(m_flow.tunnel->send(bufferOf("abc"), nullptr), 3u);
    // Waiting for the first send report means the second buffer is scrambled in a write of its
    // own, continuing from position 3.
    ASSERT_TRUE(runUntil([&] { return m_flow.input->sentReports.size() == 1; }));
    EXPECT_EQ(m_flow.tunnel->send(bufferOf("defghijklmn"), nullptr), 11u);
    ASSERT_TRUE(runUntil([&] { return m_relay->afterRequest().size() == 14; }));
    const Bytes wire = m_relay->afterRequest();
    const std::string plain = "abcdefghijklmn";
    for (size_t i = 0; i < plain.size(); ++i) {
        // Byte i uses key[i % 8] across both writes; for example byte 3, 'd', takes key[3]
        // although it starts a new buffer.
        EXPECT_EQ(wire[i], uint8_t(plain[i]) ^ key[i % 8]) << "byte " << i;
    }
    EXPECT_EQ(m_flow.tunnel->getSendPosition(), 14u);

    // The download side starts at key byte 0 whatever was sent.
    Bytes down = {'x', 'y', 'z'};
    // Encrypted with key bytes 0 to 2 even though the upload position is 14, so a shared position
    // would garble the data.
    for (size_t i = 0; i < down.size(); ++i) down[i] ^= key[i];
    m_relay->write(down);
    ASSERT_TRUE(runUntil([&] { return !m_flow.input->delivered.empty(); }));
    EXPECT_EQ(deliveredText(), "xyz");
    EXPECT_EQ(m_flow.tunnel->getRecvPosition(), 3u);
}

TEST_F(TcpTunnelTest, StreamScramblerMatchesTheBytewiseRule) {
    const hxproxy::StreamScrambler::Key key = {1, 2, 4, 8, 16, 32, 64, 128};
    hxproxy::StreamScrambler word(key);
    uint32_t position = 0;
    std::vector<uint8_t> stream(1000);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7);
    const std::vector<uint8_t> original = stream;
    // Chunks of every length at every phase.
    size_t at = 0;
    // Chunk lengths 0, 1, 2 and so on while they fit: 0 through 44 sum to 990, and 45 would pass
    // 1000, so 990 bytes are checked at every phase of the key.
    for (size_t n = 0; at + n <= stream.size(); ++n) {
        word.apply(stream.data() + at, n);
        at += n;
        position += uint32_t(n);
    }
    EXPECT_EQ(word.position(), position);
    // The input is i * 7 mod 256, so every output byte is checked against the simple XOR rule.
    for (size_t i = 0; i < at; ++i) EXPECT_EQ(stream[i], uint8_t(original[i] ^ key[i % 8])) << i;

    // The position wraps at 2^32 without losing its phase.
    hxproxy::StreamScrambler wrapping(key);
    std::vector<uint8_t> big(1 << 20);
    // 4096 × 2^20 = 2^32 bytes, so the 32-bit position wraps to 0. Because 2^32 is a multiple of
    // 8, the key phase is also back at byte 0.
    for (int i = 0; i < 4096; ++i) wrapping.apply(big.data(), big.size());
    EXPECT_EQ(wrapping.position(), 0u);
    uint8_t probe[3] = {0, 0, 0};
    wrapping.apply(probe, 3);
    // Zeros XORed with key bytes 0 to 2 give the key itself.
    EXPECT_EQ(Bytes(probe, probe + 3), (Bytes{1, 2, 4}));
}

TEST_F(TcpTunnelTest, BuffersTakenDuringAWriteReachTheRelayInOrder) {
    established();
    // Large buffers keep a write in flight while the next ones arrive.
    std::string expected;
    size_t taken = 0;
    for (int i = 0; i < 64; ++i) {
        // Sizes grow from 1000 to 1063 bytes for 66016 in total, with letters cycling so
        // misordered chunks would show in the comparison.
        std::string chunk(1000 + i, char('A' + i % 26));
        expected += chunk;
        taken += m_flow.tunnel->send(bufferOf(chunk), nullptr);
    }
    EXPECT_EQ(taken, expected.size()) << "a non-stack input's buffers are all taken";
    ASSERT_TRUE(runUntil([&] { return m_relay->afterRequest().size() >= expected.size(); }));
    const Bytes wire = m_relay->afterRequest();
    EXPECT_EQ(std::string(wire.begin(), wire.end()), expected);
    // One send report per buffer, given after its bytes were written.
    ASSERT_TRUE(runUntil([&] { return m_flow.input->sentReports.size() == 64; }));
}

TEST_F(TcpTunnelTest, StackFlowIsRefusedWhileAWriteIsInFlight) {
    FlowSetup setup;
    setup.stackFlow = true;
    established(setup);
    const size_t first = m_flow.tunnel->send(bufferOf(std::string(1000, 'a')), nullptr);
    EXPECT_EQ(first, 1000u);
    // Until the write completes the stack keeps its bytes.
    EXPECT_EQ(m_flow.tunnel->send(bufferOf("b"), nullptr), 0u);
    ASSERT_TRUE(runUntil([&] { return m_flow.input->sentReports.size() == 1; }));
    EXPECT_EQ(m_flow.input->sentReports[0], 1000u);
    // The write has completed, so the stack flow is accepted again.
    EXPECT_EQ(m_flow.tunnel->send(bufferOf("b"), nullptr), 1u);
}

TEST_F(TcpTunnelTest, StackFlowRefusedByItsBucketIsWokenAfterSixteenTicks) {
    hxproxy::AsioClock::setManual(true);
    StartDocument document;
    // Tight upload settings in the start document, so the second 1000-byte buffer finds no room.
    document.clientExtra = R"(, "total_up_rate_limit": 1)";
    document.gameConfig = R"({"rate_capacity": 1024})";
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
    // Cleared again after the parse, matching what SetUp sets for every test.
    hxproxy::ClientConfigure::instance()->m_localAddress.clear();
    FlowSetup setup;
    setup.stackFlow = true;
    setup.gameId = document.gameId;
    established(setup);
    EXPECT_EQ(m_flow.tunnel->send(bufferOf(std::string(1000, 'a')), nullptr), 1000u);
    ASSERT_TRUE(runUntil([&] { return m_flow.input->sentReports.size() == 1; }));
    EXPECT_EQ(m_flow.tunnel->send(bufferOf(std::string(1000, 'b')), nullptr), 0u) << "the bucket is empty";
    settle();
    EXPECT_EQ(m_flow.input->sentReports.size(), 1u);
    // After 16 virtual ticks the tunnel reports to the stack so it offers its data again.
    hxproxy::AsioClock::advance(hxproxy::TimeType(16));
    ASSERT_TRUE(runUntil([&] { return m_flow.input->sentReports.size() == 2; }));
    EXPECT_EQ(m_flow.input->sentReports[1], 0u) << "an empty report makes the stack offer again";
    // Only the first buffer reached the relay; the refused one was never taken.
    EXPECT_EQ(m_relay->afterRequest().size(), 1000u);
}

TEST_F(TcpTunnelTest, ClosedTunnelTakesNothingAndNamesNoSocket) {
    established();
    // While open, toString begins with "tcp:" and the local address and also names the relay's
    // address and port.
    EXPECT_EQ(m_flow.tunnel->toString().rfind("tcp:127.0.0.1|", 0), 0u) << m_flow.tunnel->toString();
    EXPECT_NE(m_flow.tunnel->toString().find("|127.0.0.1|" + std::to_string(m_relay->endpoint().port())),
              std::string::npos);
    m_flow.tunnel->close();
    EXPECT_EQ(m_flow.tunnel->send(bufferOf("late"), nullptr), 0u);
    // After close no socket is named, the handle is -1 and no data is taken.
    EXPECT_EQ(m_flow.tunnel->toString(), "tcp:");
    EXPECT_EQ(m_flow.tunnel->getNativeHandle(), -1);
    EXPECT_FALSE(m_flow.tunnel->isOpen());
    EXPECT_TRUE(runUntil([&] { return m_relay->closedByPeer(); }));
}

TEST_F(TcpTunnelTest, TlsVariantNeverScramblesYetSendsTheTag) {
    hxproxy::OptionInfo options;
    options.addSessionTag(kTag);
    auto remote = endpointOf("198.51.100.7", 80, 6, "tunnel");
    auto tls = std::make_shared<hxproxy::TunnelTLSOverTcp>(options, remote, 0, hxproxy::newBuffer(12));
    auto plain = std::make_shared<TunnelTcp>(options, remote, 0, hxproxy::newBuffer(12));
    // The same tagged options make plain TunnelTcp scramble.
    EXPECT_TRUE(plain->isScrambled());
    // The request is built before the socket exists.
    const Bytes request = tls->buildConnectRequest();
    const Bytes tag = tagBytes();
    // The tag's bytes appear in the TLS variant's request even though its stream is not scrambled.
    EXPECT_NE(std::search(request.begin(), request.end(), tag.begin(), tag.end()), request.end());
    // A relay that is not TLS: the handshake fails, reason 1.
    auto input = std::make_shared<FakeInput>("tunnel");
    auto session = std::make_shared<hxproxy::Session>(m_io, input, tls);
    input->setSession(session);
    tls->setSession(session);
    tls->init(*m_io, m_relay->endpoint());
    EXPECT_FALSE(tls->isScrambled());
    ASSERT_TRUE(runUntil([&] { return m_relay->connected(); }));
    // The relay closes without speaking TLS, so the handshake cannot finish.
    m_relay->close();
    ASSERT_TRUE(runUntil([&] { return session->isClosed(); }));
    EXPECT_EQ(tls->getCloseReason(), TunnelTcp::kCloseConnectFailed);
    session->release();
}

// No-delay is a property of the tunnel's own flows, not of the game's
// setting; flows of the other output types keep the system's default.
TEST_F(TcpTunnelTest, TlsVariantSetsNoDelayForTunnelTypeFlowsOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"tunnel", true}, {"hk", true}, {"local", false}, {"cn2", false}, {"cn2_download", false}};
    for (const auto& [type, noDelay] : cases) {
        SCOPED_TRACE(type);
        auto tls = std::make_shared<hxproxy::TunnelTLSOverTcp>(
            hxproxy::OptionInfo(), endpointOf("198.51.100.7", 80, 6, type), 0, hxproxy::newBuffer(12));
        auto input = std::make_shared<FakeInput>(type);
        auto session = std::make_shared<hxproxy::Session>(m_io, input, tls);
        input->setSession(session);
        tls->setSession(session);
        tls->init(*m_io, m_relay->endpoint());
        int value = -1;
        socklen_t size = sizeof value;
        // Read straight from the socket right after init, so the option must already be set when
        // init returns.
        ASSERT_EQ(::getsockopt(tls->getNativeHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
        // Only the "tunnel" and "hk" types enable no-delay; "local", "cn2" and "cn2_download" must
        // leave it off.
        EXPECT_EQ(value != 0, noDelay);
        session->release();
        settle();
    }
}

}  // namespace
}  // namespace hxtest

namespace hxtest {
namespace {

TEST(TcpTunnelSettingTest, TimeOutComesFromTheRelaySection) {
    auto* settings = hxproxy::ClientConfigure::instance();
    const uint32_t saved = settings->m_tcpTunnelTimeout;
    EXPECT_EQ(hxproxy::ClientConfigure::kDefaultTcpTunnelTimeout, 15u);
    // The process id keeps parallel test runs from sharing the file.
    const std::string path = "/tmp/hx_tcp_tunnel_setting_" + std::to_string(getpid()) + ".toml";
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // Cases run in order and share settings, so the out-of-range 0 and -5 must leave the 3 from
    // the first case in place.
    const Case cases[] = {
        {"[relay]\ntcp_tunnel_timeout = 3\n", 3},
        {"[relay]\ntcp_tunnel_timeout = 0\n", 3},  // out of range: kept
        {"[relay]\ntcp_tunnel_timeout = -5\n", 3},
        {"[relay]\ntcp_tunnel_timeout = 40\n", 40},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before load reads it.
        std::ofstream(path) << tc.text;
        settings->load(path.c_str());
        EXPECT_EQ(settings->m_tcpTunnelTimeout, tc.expected);
    }
    std::remove(path.c_str());
    // The saved timeout is restored so later tests see the value they started with.
    settings->m_tcpTunnelTimeout = saved;
}

}  // namespace
}  // namespace hxtest

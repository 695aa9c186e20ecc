// HopTunnelTcp against a scripted relay on loopback: the connect frame and
// the data behind it in send order, the scrambled stream positions, the
// connect reply in its shapes (split, short first read, refused, failed
// destination, garbage), the stack flow's single write and the state after
// close.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/multi_hop_session/hopTunnelTcp.h"
#include "engine/common/scramblePayload.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"
#include "proto/dataChannel.pb.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using hxproxy::HopTunnelTcp;

// keyBytes lays this tag out lowest byte first, giving the 8-byte XOR key: out[0] is 0xEF and
// out[7] is 0x01.
constexpr uint64_t kTag = 0x0123456789ABCDEFull;

Bytes keyBytes() {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(kTag >> (8 * i));
    return out;
}

// Builds a relay reply. It is a DataAck carrying the given error code (left out entirely when
// withResult is false) and, optionally, value_7 in its data option. HopFrame::build wraps it with
// the frame type, 7 by default.
Bytes ackFrame(int code, uint8_t type = 7, std::optional<uint32_t> value7 = {}, bool withResult = true) {
    DataChannelProtocol::DataAck ack;
    if (withResult)
        ack.mutable_error_message()->set_code(static_cast<DataChannelProtocol::ServerErrorCode>(code));
    if (value7) ack.mutable_data_option()->set_value_7(*value7);
    const hxproxy::BufferPtr frame = hxproxy::HopFrame::build(ack.SerializeAsString(), type);
    return Bytes(frame->c_data(), frame->c_data() + frame->size());
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

hxproxy::BufferPtr bufferOf(const std::string& text) {
    hxproxy::BufferPtr buffer = hxproxy::newFrameBuffer();
    buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return buffer;
}

// Accepts one connection, records every byte and writes what it is told.
class ScriptedRelay {
public:
    // Port 0 gives an ephemeral loopback port. The accept handler stores the one socket and starts
    // the read loop, which ends at the first error, such as the close in shutdown.
    explicit ScriptedRelay(asio::io_context& io) : m_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        m_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) return;
            m_socket.emplace(std::move(socket));
            read();
        });
    }
    tcp::endpoint endpoint() const { return m_acceptor.local_endpoint(); }

    // The connect frame's size once it is complete, else 0.
    size_t frameSize() const {
        if (received.size() < 6) return 0;
        // The header is 6 bytes; bytes 4 and 5 hold the payload length, high byte first. For
        // example, 0x00 0x20 gives 6 + 32 = 38, reported only once all 38 bytes have arrived.
        const size_t size = 6 + (size_t(received[4]) << 8 | received[5]);
        return received.size() >= size ? size : 0;
    }
    // What the tunnel wrote after its connect frame. It stays empty while the frame is still
    // incomplete.
    Bytes afterFrame() const {
        const size_t size = frameSize();
        return size ? Bytes(received.begin() + long(size), received.end()) : Bytes();
    }
    // Needs an accepted socket, so tests call it only after open() has seen the frame. asio::write
    // blocks until all bytes are written, and the deque keeps each write for the record.
    void write(Bytes bytes) {
        m_writes.push_back(std::move(bytes));
        asio::write(*m_socket, asio::buffer(m_writes.back()));
    }
    // Closing the socket makes the pending read finish with an error, which stops the read loop.
    // Close errors are ignored so this can run twice.
    void shutdown() {
        boost::system::error_code ignored;
        if (m_socket) m_socket->close(ignored);
        m_acceptor.close(ignored);
    }

    Bytes received;

private:
    void read() {
        m_socket->async_read_some(
            asio::buffer(m_chunk), [this](const boost::system::error_code& ec, size_t n) {
                if (ec) return;
                received.insert(received.end(), m_chunk.begin(), m_chunk.begin() + long(n));
                read();
            });
    }

    tcp::acceptor m_acceptor;
    std::optional<tcp::socket> m_socket;
    std::array<uint8_t, 65536> m_chunk{};
    std::deque<Bytes> m_writes;
};

// Each test gets a fresh io_context and ScriptedRelay. ConnectReplyShapes calls TearDown and SetUp
// by hand between cases, so both must be repeatable.
class HopTunnelTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        m_savedAddress = settings->m_localAddress;
        m_savedTimeout = settings->m_tcpTunnelTimeout;
        settings->m_localAddress.clear();
        hxplatform::netif::setUplinkInterface("");
        m_io = boost::make_shared<asio::io_context>();
        m_relay = std::make_unique<ScriptedRelay>(*m_io);
    }
    // The relay's pending handlers capture `this`, so the relay is shut down and the loop settled
    // before it is destroyed. The manual clock and the shared settings are restored for other
    // tests.
    void TearDown() override {
        if (m_session) m_session->release();
        m_session.reset();
        m_tunnel.reset();
        m_relay->shutdown();
        settle();
        m_relay.reset();
        hxproxy::AsioClock::setManual(false);
        hxproxy::ClientConfigure::instance()->m_localAddress = m_savedAddress;
        hxproxy::ClientConfigure::instance()->m_tcpTunnelTimeout = m_savedTimeout;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return hxtest::runIoUntil(*m_io, done, limit);
    }
    // Runs the loop for 100 ms of real time, letting queued reads and writes finish.
    void settle() { hxtest::runIoFor(*m_io, std::chrono::milliseconds(100)); }


    // The destination is only written into the connect frame; the scripted relay never connects to
    // it.
    hxproxy::PbOptionInfo option(bool tagged) {
        hxproxy::PbOptionInfo o;
        o.setConnectId("connect-63");
        o.setDestination("198.51.100.7", 8080);
        if (tagged) o.setSessionTag(kTag);
        return o;
    }

    // Opens a flow and waits for its connect frame.
    void open(bool tagged = false, bool stackFlow = false) {
        startFlow(tagged, stackFlow, false);
        ASSERT_TRUE(runUntil([&] { return m_relay->frameSize() != 0; }));
    }
    void startFlow(bool tagged, bool stackFlow, bool tls) {
        m_option = option(tagged);
        hxproxy::EndPointAdapter remote(asio::ip::make_address_v4("198.51.100.7"), 8080, 6, "tunnel", false,
                                        false);
        // Selects the stack-flow write behaviour that StackFlowHoldsOneWriteInFlight checks.
        remote.m_stackSession = stackFlow;
        m_input = std::make_shared<FakeInput>("tunnel");
        m_tunnel = std::make_shared<HopTunnelTcp>(m_option, remote);
        m_session = std::make_shared<hxproxy::Session>(m_io, m_input, m_tunnel);
        m_input->setSession(m_session);
        m_tunnel->setSession(m_session);
        if (tls) {
            m_tunnel->initTls(*m_io, m_relay->endpoint());
        } else {
            m_tunnel->init(*m_io, m_relay->endpoint());
        }
    }

    // Sends a success ack carrying value_7 = 42, followed by extra in the same write, then waits
    // until the tunnel reports the ack.
    void accept(Bytes extra = {}) {
        Bytes reply = ackFrame(DataChannelProtocol::SEC_SUCCESS, 7, 42);
        reply.insert(reply.end(), extra.begin(), extra.end());
        m_relay->write(reply);
        ASSERT_TRUE(runUntil([&] { return m_tunnel->isAcked(); }));
    }

    boost::shared_ptr<asio::io_context> m_io;
    std::unique_ptr<ScriptedRelay> m_relay;
    hxproxy::PbOptionInfo m_option;
    std::shared_ptr<FakeInput> m_input;
    std::shared_ptr<HopTunnelTcp> m_tunnel;
    std::shared_ptr<hxproxy::Session> m_session;
    std::string m_savedAddress;
    uint32_t m_savedTimeout = 15;
};

TEST_F(HopTunnelTcpTest, ConnectFrameComesFirstThenDataInSendOrderWithEachWriteReported) {
    open();
    // The frame: type 7 around the option, its payload scrambled.
    Bytes frame(m_relay->received.begin(), m_relay->received.begin() + long(m_relay->frameSize()));
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(frame[1], 0xAE);
    EXPECT_EQ(frame[2], 0xDB);
    EXPECT_EQ(frame[3], 7);
    // Unscrambling the copied frame in place yields the serialized option after the 6-byte header.
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    EXPECT_EQ(std::string(frame.begin() + 6, frame.end()), m_option.serialize());
    // The input is told the flow is connected once the connect frame is out, before any reply.
    EXPECT_TRUE(m_input->connected >= 1);

    // Plain mode takes data before the reply; the second waits behind the first.
    EXPECT_EQ(m_tunnel->send(bufferOf("abc"), {}), 3u);
    EXPECT_EQ(m_tunnel->send(bufferOf("defgh"), {}), 5u);
    // Each write is reported to the input with its own size, in send order: 3, then 5.
    ASSERT_TRUE(runUntil([&] { return m_input->sentReports.size() == 2; }));
    EXPECT_EQ(m_input->sentReports, (std::vector<size_t>{3, 5}));
    ASSERT_TRUE(runUntil([&] { return m_relay->afterFrame().size() == 8; }));
    EXPECT_EQ(m_relay->afterFrame(), bytesOf("abcdefgh"));

    // Bytes behind the reply in the same write are the flow's first data.
    accept(bytesOf("hello"));
    ASSERT_TRUE(runUntil([&] { return !m_input->delivered.empty(); }));
    EXPECT_EQ(m_input->delivered[0].bytes, "hello");
    // value_7 = 42 from the ack's data option is merged into the tunnel's option.
    EXPECT_EQ(m_tunnel->getOptionInfo().option().value_7(), 42u);
    EXPECT_EQ(m_tunnel->getCloseReason(), 0u);
    // Both positions stay 0 because untagged flows do not scramble.
    EXPECT_EQ(m_tunnel->getSendPosition(), 0u);
    EXPECT_EQ(m_tunnel->getRecvPosition(), 0u);
}

TEST_F(HopTunnelTcpTest, TaggedStreamIsXoredByPositionEachWay) {
    open(true);
    EXPECT_TRUE(m_tunnel->isScrambled());
    const Bytes key = keyBytes();
    EXPECT_EQ(m_tunnel->send(bufferOf("abc"), {}), 3u);
    EXPECT_EQ(m_tunnel->send(bufferOf("defghi"), {}), 6u);
    ASSERT_TRUE(runUntil([&] { return m_relay->afterFrame().size() == 9; }));
    const Bytes wire = m_relay->afterFrame();
    const std::string clear = "abcdefghi";
    // The key position carries on across writes: "defghi" starts at position 3, so 'd' is XORed
    // with key[3], and 'i' at position 8 wraps to key[0].
    for (size_t i = 0; i < clear.size(); ++i) EXPECT_EQ(wire[i], uint8_t(clear[i] ^ key[i % 8])) << i;
    // 3 + 6 bytes sent.
    EXPECT_EQ(m_tunnel->getSendPosition(), 9u);

    // The reply is outside the stream; the data behind it starts at position 0.
    Bytes down = bytesOf("0123456789");
    // Pre-scrambled from position 0, as the tunnel expects for data behind the reply.
    for (size_t i = 0; i < down.size(); ++i) down[i] ^= key[i % 8];
    accept(down);
    ASSERT_TRUE(runUntil([&] { return !m_input->delivered.empty(); }));
    EXPECT_EQ(m_input->delivered[0].bytes, "0123456789");
    // Ten bytes received after the reply.
    EXPECT_EQ(m_tunnel->getRecvPosition(), 10u);
}

TEST_F(HopTunnelTcpTest, ConnectReplyShapes) {
    const Bytes ok = ackFrame(DataChannelProtocol::SEC_SUCCESS);
    struct Case {
        const char* name;
        std::vector<Bytes> writes;
        bool accepted;
        uint32_t reason;
    };
    // The split after 6 bytes delivers the header and payload separately, and the split after 3
    // delivers part of a header. Type 1 is accepted like type 7. Deny, invalid argument, a missing
    // result and a non-hop reply all end with kEndHandshakeFailed; only a failed destination gives
    // kEndDestinationFailed.
    const Case cases[] = {
        {"header and payload in two writes",
         {Bytes(ok.begin(), ok.begin() + 6), Bytes(ok.begin() + 6, ok.end())},
         true,
         0},
        {"three bytes first", {Bytes(ok.begin(), ok.begin() + 3), Bytes(ok.begin() + 3, ok.end())}, true, 0},
        {"clear type 1", {ackFrame(DataChannelProtocol::SEC_SUCCESS, 1)}, true, 0},
        {"server deny",
         {ackFrame(DataChannelProtocol::SEC_SERVER_DENY)},
         false,
         HopTunnelTcp::kEndHandshakeFailed},
        {"invalid argument",
         {ackFrame(DataChannelProtocol::SEC_INVALID_ARGUMENT)},
         false,
         HopTunnelTcp::kEndHandshakeFailed},
        {"no result", {ackFrame(0, 7, {}, false)}, false, HopTunnelTcp::kEndHandshakeFailed},
        {"destination failed",
         {ackFrame(DataChannelProtocol::SEC_CONNECT_DEST_FAILED)},
         false,
         HopTunnelTcp::kEndDestinationFailed},
        {"not a hop frame", {bytesOf("HTTP/1.1 200 OK\r\n")}, false, HopTunnelTcp::kEndHandshakeFailed},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        for (size_t i = 0; i < tc.writes.size(); ++i) {
            if (i != 0) settle();  // lets the first part be read alone
            m_relay->write(tc.writes[i]);
        }
        if (tc.accepted) {
            EXPECT_TRUE(runUntil([&] { return m_tunnel->isAcked(); }));
            EXPECT_FALSE(m_session->isClosed());
        } else {
            EXPECT_TRUE(runUntil([&] { return m_session->isClosed(); }));
            EXPECT_FALSE(m_tunnel->isAcked());
        }
        EXPECT_EQ(m_tunnel->getCloseReason(), tc.reason);
        // Tears down and rebuilds the fixture by hand so each case gets a fresh relay and tunnel;
        // gtest's own TearDown then runs once more after the last case.
        TearDown();
        SetUp();
    }
}

TEST_F(HopTunnelTcpTest, StackFlowHoldsOneWriteInFlight) {
    open(false, true);
    EXPECT_EQ(m_tunnel->send(bufferOf("first"), {}), 5u);
    // Still in flight: the stack offers it again after the report.
    EXPECT_EQ(m_tunnel->send(bufferOf("second"), {}), 0u);
    ASSERT_TRUE(runUntil([&] { return m_input->sentReports.size() == 1; }));
    EXPECT_EQ(m_tunnel->send(bufferOf("second"), {}), 6u);
    // 5 + 6 bytes, in order.
    ASSERT_TRUE(runUntil([&] { return m_relay->afterFrame().size() == 11; }));
    EXPECT_EQ(m_relay->afterFrame(), bytesOf("firstsecond"));
}

TEST_F(HopTunnelTcpTest, AfterCloseNothingIsTaken) {
    open(true);
    accept();
    EXPECT_NE(m_tunnel->toString(), "tcp:");
    EXPECT_GE(m_tunnel->getNativeHandle(), 0);
    m_tunnel->close();
    // After close, send takes nothing, the description becomes "tcp:", the handle becomes -1 and
    // the send position goes back to 0, even though the flow is tagged.
    EXPECT_EQ(m_tunnel->send(bufferOf("late"), {}), 0u);
    EXPECT_EQ(m_tunnel->toString(), "tcp:");
    EXPECT_EQ(m_tunnel->getNativeHandle(), -1);
    EXPECT_EQ(m_tunnel->getSendPosition(), 0u);
    // cancel and a second close on an already closed tunnel leave it closed.
    m_tunnel->cancel();
    m_tunnel->close();
    EXPECT_FALSE(m_tunnel->isOpen());
}

TEST_F(HopTunnelTcpTest, RelayPortClosedEndsWithReasonOne) {
    const tcp::endpoint closed = m_relay->endpoint();
    // Shuts the relay down so nothing listens on its port any longer; the connect then fails and
    // the flow ends with kEndConnectFailed.
    m_relay->shutdown();
    settle();
    m_input = std::make_shared<FakeInput>("tunnel");
    hxproxy::EndPointAdapter remote(asio::ip::make_address_v4("198.51.100.7"), 8080, 6, "tunnel", false,
                                    false);
    m_tunnel = std::make_shared<HopTunnelTcp>(option(false), remote);
    m_session = std::make_shared<hxproxy::Session>(m_io, m_input, m_tunnel);
    m_input->setSession(m_session);
    m_tunnel->setSession(m_session);
    m_tunnel->init(*m_io, closed);
    ASSERT_TRUE(runUntil([&] { return m_session->isClosed(); }));
    EXPECT_EQ(m_tunnel->getCloseReason(), HopTunnelTcp::kEndConnectFailed);
}

// A relay that takes the connection and then says nothing: no DataAck over
// plain TCP, not even the TLS handshake's answer.
TEST_F(HopTunnelTcpTest, SilentRelayEndsTheFlowAfterTheTunnelTimeOutWithReasonOne) {
    // With the manual clock, timers fire only when the test advances time.
    hxproxy::AsioClock::setManual(true);
    hxproxy::ClientConfigure::instance()->m_tcpTunnelTimeout = 15;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        startFlow(false, false, tls);
        ASSERT_TRUE(runUntil([&] { return !m_relay->received.empty(); }));
        // The timeout of 15 is counted as 15 × 1024 = 15360 ticks. At 15358 ticks the flow must
        // still be open, and the 2 further ticks below reach 15360 and must close it.
        hxproxy::AsioClock::advance(hxproxy::TimeType(15 * 1024 - 2));
        settle();
        EXPECT_FALSE(m_session->isClosed());
        hxproxy::AsioClock::advance(hxproxy::TimeType(2));
        ASSERT_TRUE(runUntil([&] { return m_session->isClosed(); }));
        EXPECT_EQ(m_tunnel->getCloseReason(), HopTunnelTcp::kEndConnectFailed);
        EXPECT_FALSE(m_tunnel->isAcked());
        m_session->release();
        m_relay->shutdown();
        // The relay accepts only one connection, so the TLS pass needs a new one.
        m_relay = std::make_unique<ScriptedRelay>(*m_io);
    }
}

TEST_F(HopTunnelTcpTest, AnsweredFlowOutlivesTheTunnelTimeOut) {
    hxproxy::AsioClock::setManual(true);
    open();
    accept();
    // 61440 ticks, four times the timeout; once acked, the flow must stay open.
    hxproxy::AsioClock::advance(hxproxy::TimeType(60 * 1024));
    settle();
    EXPECT_FALSE(m_session->isClosed());
    EXPECT_EQ(m_tunnel->getCloseReason(), 0u);
}

}  // namespace
}  // namespace hxtest

// The connection the HTTP-filter service opens back to the engine, over a
// real loopback socket: the header however it is split, what follows it,
// refusal, a malformed action and a peer that never sends a whole header.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/http/httpTcp.h"
#include "engine/session/nfsSession.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using hxproxy::HttpTcp;
using namespace std::chrono_literals;

// Takes everything and reports each write done from the loop.
class WritingOutput : public FakeOutput {
public:
    WritingOutput(const hxproxy::EndPointAdapter& remote, boost::shared_ptr<asio::io_context> io)
        : FakeOutput(remote, 9), m_io(std::move(io)) {}
    // Appends each buffer whole and returns its full size, then posts notifyOutputSent to the
    // engine's loop so the completion arrives later from that loop; the weak pointer means a
    // session already released by TearDown is skipped rather than kept alive.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        received.append(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        std::weak_ptr<hxproxy::Session> weak = m_session;
        const size_t taken = buffer->size();
        asio::post(*m_io, [weak, taken] {
            if (auto session = weak.lock()) session->notifyOutputSent(taken, {});
        });
        return taken;
    }
    // Everything the session forwarded, in arrival order; tests compare it byte for byte with what
    // the client wrote.
    std::string received;

private:
    boost::shared_ptr<asio::io_context> m_io;
};

std::string header(const std::string& action, const std::string& address, uint16_t port, bool mapped = true) {
    std::string bytes(HttpTcp::kHeaderSize, '\0');
    std::copy(action.begin(), action.end(), bytes.begin());
    if (mapped) bytes[42] = bytes[43] = '\xff';
    const uint32_t v4 = asio::ip::make_address_v4(address).to_uint();
    for (int i = 0; i < 4; ++i) bytes[44 + i] = static_cast<char>(v4 >> (24 - 8 * i));
    bytes[50] = static_cast<char>(port >> 8);
    bytes[51] = static_cast<char>(port);
    return bytes;
}

// One call of the header callback, with the destination flattened to address:port so tests can
// compare strings.
struct Call {
    std::string destination;
    uint16_t peerPort;
    uint32_t gameId;
    uint8_t flag;
    std::string action;
};

class HttpTcpTest : public ::testing::Test {
protected:
    // Makes a real loopback pair. The acceptor binds port 0 so the system picks one, the client
    // connects through its own io_context, and the blocking accept hands the server side to the
    // HttpTcp under test. The game id 7 is the value the callback must report.
    void SetUp() override {
        // The header's time-out runs in manual time.
        hxproxy::AsioClock::setManual(true);
        hxproxy::ClientConfigure::instance()->m_gameId = 7;
        io = boost::make_shared<asio::io_context>();
        acceptor =
            std::make_unique<tcp::acceptor>(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client = std::make_unique<tcp::socket>(clientIo);
        client->connect(acceptor->local_endpoint());
        auto accepted = std::make_shared<tcp::socket>(*io);
        acceptor->accept(*accepted);
        connection = std::make_shared<HttpTcp>();
        // The header callback records every call. It then refuses by returning false, or builds an
        // output and an NfsSession and gives the session to both the output and the connection, so
        // bytes after the header reach output->received.
        connection->initial(
            accepted,
            [this](const std::shared_ptr<tcp::endpoint>& destination, uint16_t peerPort, uint32_t gameId,
                   uint8_t flag, const std::string& action) {
                calls.push_back(
                    {destination->address().to_string() + ":" + std::to_string(destination->port()), peerPort,
                     gameId, flag, action});
                if (!accept) return false;
                output = std::make_shared<WritingOutput>(
                    hxproxy::EndPointAdapter(destination->address().to_v4(), destination->port(),
                                             hxproxy::EndPointAdapter::kProtocolTcp, "local", false, false),
                    io);
                session = std::make_shared<hxproxy::NfsSession>(io, connection, output);
                output->setSession(session);
                connection->setSession(session);
                return true;
            },
            [this](uint16_t peerPort, const std::shared_ptr<HttpTcp>& dropped) {
                // The drop callback records the client port of a connection given up before any
                // session exists, and checks that it is this connection.
                droppedPorts.push_back(peerPort);
                EXPECT_EQ(dropped, connection);
            });
    }
    // Closes the session before the connection and drops every strong pointer the fixture holds.
    // It then runs the loop until the weak pointer expires, so a handler that still keeps the
    // connection alive fails the test. The global clock mode and game id are restored for later
    // tests.
    void TearDown() override {
        if (session) {
            session->close();
            session->release();
        }
        connection->close();
        const std::weak_ptr<HttpTcp> closed = connection;
        session.reset();
        output.reset();
        connection.reset();
        // The aborted read's handler holds the connection until it runs.
        EXPECT_TRUE(hxtest::runIoUntilGone(*io, closed)) << "the connection outlived its close";
        hxproxy::ClientConfigure::instance()->m_gameId = 0;
        hxproxy::AsioClock::setManual(false);
    }
    void runFor(std::chrono::milliseconds span) { hxtest::runIoFor(*io, span); }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return hxtest::runIoUntil(*io, done, limit);
    }

    void write(const std::string& bytes) { asio::write(*client, asio::buffer(bytes)); }
    // Reads the client side without blocking until any error other than would_block, such as end
    // of file or a reset, shows the engine closed it. Bytes that arrive first are thrown away, and
    // runUntil gives up after 20 seconds.
    bool closedByPeer() {
        client->non_blocking(true);
        return runUntil([&] {
            char data[64];
            boost::system::error_code error;
            client->read_some(asio::buffer(data), error);
            return error && error != asio::error::would_block;
        });
    }
    // The client's local port is the peer port the engine reports to both callbacks.
    uint16_t clientPort() const { return client->local_endpoint().port(); }

    asio::io_context clientIo;
    boost::shared_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<tcp::socket> client;
    std::shared_ptr<HttpTcp> connection;
    std::shared_ptr<WritingOutput> output;
    std::shared_ptr<hxproxy::Session> session;
    std::vector<Call> calls;
    std::vector<uint16_t> droppedPorts;
    // The header callback's answer; a test sets it to false to refuse the flow.
    bool accept = true;
};

// Writing the header one byte at a time, with the loop run between writes, makes the engine
// assemble it from many partial reads. Nothing may reach the output before the whole header is in.
TEST_F(HttpTcpTest, HeaderOneBytePerWriteThenPayload) {
    const std::string h = header("tunnel", "127.0.0.1", 40001);
    for (char c : h) {
        write(std::string(1, c));
        runFor(1ms);
    }
    ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].destination, "127.0.0.1:40001");
    EXPECT_EQ(calls[0].peerPort, clientPort());
    EXPECT_EQ(calls[0].gameId, 7u);
    EXPECT_EQ(calls[0].flag, 1);
    EXPECT_EQ(calls[0].action, "tunnel");
    EXPECT_EQ(connection->getState(), HttpTcp::kConnectedByHeader);
    EXPECT_TRUE(output->received.empty());
    std::string payload(100000, '\0');
    // The pattern i*7 + i/256 shifts every 256 bytes, so a chunk lost, repeated or reordered
    // within the 100000 bytes shows up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 256);
    write(payload);
    ASSERT_TRUE(runUntil([&] { return output->received.size() >= payload.size(); }));
    EXPECT_EQ(output->received, payload);
    EXPECT_GE(connection->getSocketFd(), 0);
}

// The header and 16 request bytes arrive in one write, and those 16 bytes must reach the output
// intact and first. The later 6 bytes follow, making 22 in all.
TEST_F(HttpTcpTest, HeaderAndPayloadInOneWriteGoInOrder) {
    write(header("local", "10.1.2.3", 443) + "GET / HTTP/1.1\r\n");
    ASSERT_TRUE(runUntil([&] { return output && output->received.size() >= 16; }));
    EXPECT_EQ(output->received, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(calls[0].destination, "10.1.2.3:443");
    write("second");
    ASSERT_TRUE(runUntil([&] { return output->received.size() >= 22; }));
    EXPECT_EQ(output->received, "GET / HTTP/1.1\r\nsecond");
}

TEST_F(HttpTcpTest, ExactlyAHeaderWithAnEmptyActionAndAPlainV6Address) {
    // Not IPv4-mapped: bytes 44..47 still make the destination.
    write(header("", "192.0.2.9", 8080, false));
    ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0].action, "");
    EXPECT_EQ(calls[0].destination, "192.0.2.9:8080");
    runFor(20ms);
    EXPECT_TRUE(output->received.empty());
    EXPECT_EQ(connection->getState(), HttpTcp::kConnectedByHeader);
    EXPECT_TRUE(droppedPorts.empty());
}

// With the callback returning false, the connection closes at once and discards the bytes after
// the header; its descriptor then reads -1.
TEST_F(HttpTcpTest, RefusedFlowIsClosedAtOnce) {
    accept = false;
    write(header("block", "127.0.0.1", 1) + "payload");
    EXPECT_TRUE(closedByPeer());
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(connection->getState(), HttpTcp::kRefused);
    EXPECT_EQ(connection->getSocketFd(), -1);
}

// Filling all kActionSize action bytes leaves no zero byte to end the action. The header callback
// is never called, and the drop callback gets the client port.
TEST_F(HttpTcpTest, ActionWithoutZeroByteIsMalformed) {
    std::string h = header("", "127.0.0.1", 1);
    std::fill(h.begin(), h.begin() + HttpTcp::kActionSize, 'a');
    write(h);
    EXPECT_TRUE(closedByPeer());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(droppedPorts, std::vector<uint16_t>{clientPort()});
}

// The 51 bytes cover 0..50 and stop before the port's low byte, so the header never completes.
// After kHeaderTimeoutTicks - 10 ticks the peer is still kept; 20 more ticks pass the time-out,
// and the connection is dropped and closed.
TEST_F(HttpTcpTest, SilentPeerIsClosedAfterTheTimeout) {
    write(header("tunnel", "127.0.0.1", 1).substr(0, 51));
    runFor(20ms);
    hxproxy::AsioClock::advance(hxproxy::TimeType(HttpTcp::kHeaderTimeoutTicks - 10));
    runFor(20ms);
    EXPECT_TRUE(droppedPorts.empty());
    hxproxy::AsioClock::advance(hxproxy::TimeType(20));
    EXPECT_TRUE(closedByPeer());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(droppedPorts, std::vector<uint16_t>{clientPort()});
}

TEST(HttpTcpHeader, ParseCases) {
    HttpTcp::Header parsed;
    std::string h = header("local", "1.2.3.4", 0xABCD);
    EXPECT_FALSE(HttpTcp::parseHeader(reinterpret_cast<const uint8_t*>(h.data()), 51, parsed));
    ASSERT_TRUE(HttpTcp::parseHeader(reinterpret_cast<const uint8_t*>(h.data()), h.size(), parsed));
    EXPECT_EQ(parsed.action, "local");
    EXPECT_EQ(parsed.address, 0x01020304u);
    EXPECT_EQ(parsed.port, 0xABCD);
    std::fill(h.begin(), h.begin() + 31, 'x');
    ASSERT_TRUE(HttpTcp::parseHeader(reinterpret_cast<const uint8_t*>(h.data()), h.size(), parsed));
    EXPECT_EQ(parsed.action.size(), 31u);
}

}  // namespace
}  // namespace hxtest

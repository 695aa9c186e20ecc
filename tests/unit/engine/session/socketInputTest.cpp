// Real programs through a session: socat over the TCP socket input, and a
// UDP client over the UDP socket input, each against an echoing output.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "engine/common/bufferManager.h"
#include "tests/support/command.h"
#include "tests/support/tcpSocketInput.h"
#include "tests/support/udpSocketInput.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

using hxproxy::Session;
using hxtest::endpointOf;

// A stream output that connects late, takes bytes only while no write is
// pending, completes each write later on the loop and echoes what it wrote.
// It either copies at most 1000 bytes per call, or keeps the caller's
// buffer whole to write from (and echoes that very buffer). Once the
// program has got `expected` bytes back it stops the session, which ends
// the program's connection.
class ChunkedEchoOutput : public hxtest::FakeOutput, public std::enable_shared_from_this<ChunkedEchoOutput> {
public:
    // Runs real programs against sessions over real sockets. socat sends 4 MiB through
    // TcpSocketInput into a ChunkedEchoOutput, and the test checks that the same bytes come back;
    // a UDP client sends 20 datagrams through UdpSocketInput to a DatagramEchoOutput, and the test
    // checks each reply. ChunkedEchoOutput refuses sends while unconnected or busy. It completes
    // each accepted write on a later loop turn by echoing it to the session with sendToInput, then
    // reporting it with notifyOutputSent. The io_context runs on a background thread started by
    // runLoop while the test thread drives the program, and each test stops and joins that loop
    // before it reads any counters. kChunk, 1000, caps each copied write.
    static constexpr size_t kChunk = 1000;

    // m_pending is allocated once at kChunk bytes and reused for every copied write; m_held stays
    // empty until a keep-handle send.
    ChunkedEchoOutput(boost::asio::io_context& io, const hxproxy::EndPointAdapter& remote, size_t expected,
                      bool keepHandle)
        : FakeOutput(remote),
          m_io(io),
          m_expected(expected),
          m_keepHandle(keepHandle),
          m_pending(hxproxy::newBuffer(kChunk)) {}

    // The connection is reported on a later loop turn, so the input can start reading before the
    // output takes bytes; earlier sends are refused and counted. shared_from_this needs the output
    // to be owned by a shared_ptr already, and it keeps the output alive until the posted handler
    // runs.
    void connectLater() {
        boost::asio::post(m_io, [self = shared_from_this()] {
            self->m_connected = true;
            if (auto session = self->lockSession()) session->notifyOutputConnected();
        });
    }

    // Returns the bytes taken: 0 when refused, the whole buffer when keeping the handle, otherwise
    // at most kChunk. For example, a 4096-byte buffer in copy mode returns 1000 and counts one
    // partial; the other 3096 bytes stay with the caller.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        if (!m_connected || m_writing) {
            ++refused;
            return 0;
        }
        size_t n = buffer->size();
        if (m_keepHandle) {
            m_held = buffer;
        } else {
            n = std::min(n, kChunk);
            if (n < buffer->size()) ++partial;
            // Emptying the buffer first makes each chunk replace the previous one rather than add
            // to it.
            m_pending->set_size(0);
            m_pending->write(buffer->c_data(), n);
        }
        // m_writing stays set until complete runs, so every send in between is refused and at most
        // one write is in flight.
        m_writing = true;
        boost::asio::post(m_io, [self = shared_from_this()] { self->complete(); });
        return n;
    }

    // Counts the bytes the input reports delivered back to the program. When the total equals
    // m_expected (4 MiB in the test), the session is stopped, and that closes the program's
    // connection.
    void onInputSent(size_t bytes, hxproxy::BufferPtr) override {
        echoedToProgram += bytes;
        if (echoedToProgram == m_expected) {
            if (auto session = lockSession()) session->stop();
        }
    }

    size_t refused = 0;
    size_t partial = 0;
    size_t echoedToProgram = 0;

private:
    // m_writing is cleared first so that a send made from within the session calls below is
    // accepted. The echo is handed to the input before notifyOutputSent reports the write as
    // finished.
    void complete() {
        m_writing = false;
        auto session = lockSession();
        if (!session) return;
        if (m_keepHandle) {
            // Keep-handle mode echoes and reports the very buffer the session passed to send;
            // moving it out of m_held drops the output's own hold on it.
            hxproxy::BufferPtr written = std::move(m_held);
            const size_t n = written->size();
            session->sendToInput(written, {}, getOutputKey());
            session->notifyOutputSent(n, written);
            return;
        }
        // Copy mode echoes a fresh copy, because m_pending is overwritten by the next accepted
        // chunk.
        auto echo = hxproxy::newBuffer(static_cast<uint32_t>(m_pending->size()));
        echo->write(m_pending->c_data(), m_pending->size());
        session->sendToInput(echo, {}, getOutputKey());
        session->notifyOutputSent(m_pending->size(), m_pending);
    }

    boost::asio::io_context& m_io;
    size_t m_expected;
    bool m_keepHandle;
    hxproxy::BufferPtr m_pending;
    hxproxy::BufferPtr m_held;
    bool m_connected = false;
    bool m_writing = false;
};

// Adds a scratch directory made by mkdtemp and a thread running the shared io_context. TearDown
// stops and joins that thread if the test did not, then removes the directory.
class SocketInputTest : public hxtest::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        char pattern[] = "/tmp/hx_socket_input.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // Stopping before join is required: the work guard in runLoop keeps run() from returning
        // on its own.
        if (m_loop.joinable()) {
            m_io->stop();
            m_loop.join();
        }
        hxtest::runCommand({"rm", "-rf", m_dir});
        SessionFixture::TearDown();
    }

    void runLoop() {
        // The shared_ptr is captured by value, so the io_context lives until the thread ends.
        m_loop = std::thread([io = m_io] {
            auto guard = boost::asio::make_work_guard(*io);
            io->run();
        });
    }

    std::string m_dir;
    std::thread m_loop;
};

// The parameter picks ChunkedEchoOutput's mode: false copies at most kChunk bytes per send, and
// true keeps the buffer whole.
class SocatThroughTcpInput : public SocketInputTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SocatThroughTcpInput, FourMebibytesComeBackIdentical) {
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    constexpr size_t kSize = 4 * 1024 * 1024;
    std::string data(kSize, '\0');
    // A fixed seed gives the same 4 MiB of data on every run.
    std::mt19937 random(20261213);
    for (auto& c : data) c = static_cast<char>(random());
    const std::string in = m_dir + "/in.bin", out = m_dir + "/out.bin";
    std::ofstream(in, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    boost::asio::ip::tcp::acceptor acceptor(*m_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::shared_ptr<Session> session;
    std::shared_ptr<hxtest::TcpSocketInput> input;
    std::shared_ptr<ChunkedEchoOutput> output;
    // Everything is built on the loop thread in the accept handler. The captured references to the
    // test's locals stay valid because the loop is joined before those locals go out of scope.
    acceptor.async_accept([&](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        ASSERT_FALSE(error) << error.message();
        input = hxtest::TcpSocketInput::create(std::move(socket), "tunnel");
        output = std::make_shared<ChunkedEchoOutput>(*m_io, endpointOf("192.0.2.80", 7, 6, "tunnel"), kSize,
                                                     GetParam());
        session = std::make_shared<Session>(m_io, input, output);
        input->setSession(session);
        output->setSession(session);
        input->start();
        output->connectLater();
    });
    runLoop();

    // -T bounds a stalled transfer; -t lets the echo finish after socat's
    // own input ended.
    const auto result =
        hxtest::runCommand({"socat", "-T", "60", "-t", "60", "OPEN:" + in + ",rdonly!!CREATE:" + out,
                            "TCP:127.0.0.1:" + std::to_string(port)});
    // The loop is stopped and joined before the session and transports are inspected, so no
    // handler touches them at the same time.
    m_io->stop();
    m_loop.join();
    EXPECT_EQ(result.exitCode, 0) << result.output;

    std::ifstream echoed(out, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(echoed)), std::istreambuf_iterator<char>());
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "echoed bytes differ";
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isClosed());
    // Each of the 4194304 bytes is read from socat once and written back once.
    EXPECT_EQ(input->bytesRead(), kSize);
    EXPECT_EQ(input->bytesWritten(), kSize);
    EXPECT_TRUE(input->sawEndOfStream());
    // A part taken leaves a cache behind; with 4 MiB in 1000-byte steps it
    // is always met.
    if (!GetParam()) {
        EXPECT_GT(output->partial, 0u) << "the cache path was never taken";
    }
    EXPECT_EQ(session->getRecvBytes(), kSize);
}

// The name generator gives the two cases readable suffixes, CopiesChunks and KeepsTheBuffer,
// instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Output, SocatThroughTcpInput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("KeepsTheBuffer") : std::string("CopiesChunks");
                         });

// An output that answers every datagram at once, naming the destination.
class DatagramEchoOutput : public hxtest::FakeOutput {
public:
    using FakeOutput::FakeOutput;
    // Records the datagram through FakeOutput::send, answers at once with "to <remote>: <payload>"
    // addressed by the remote's sockaddr, and reports the whole buffer as taken. With no remote,
    // the answer reads "to ?" and carries a null address.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::EndPointAdapter>& remote) override {
        FakeOutput::send(buffer, remote);
        const std::string answer =
            "to " + (remote ? remote->toString() : std::string("?")) + ": " + hxtest::textOf(buffer);
        if (auto session = lockSession()) {
            session->sendToInput(hxtest::bytesBuffer(answer), remote ? remote->toSockaddrUnion() : nullptr,
                                 getOutputKey());
        }
        return buffer->size();
    }
};

TEST_F(SocketInputTest, DatagramsGoToTheFixedRemoteAndRepliesToTheSender) {
    boost::asio::ip::udp::socket socket(*m_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = socket.local_endpoint().port();
    const auto remote = endpointOf("192.0.2.53", 53, 17, "tunnel");
    auto input = hxtest::UdpSocketInput::create(std::move(socket), remote, "tunnel");
    auto output = std::make_shared<DatagramEchoOutput>(remote);
    auto session = std::make_shared<Session>(m_io, input, output);
    input->setSession(session);
    output->setSession(session);
    // start is posted so that it runs on the loop thread once runLoop begins.
    boost::asio::post(*m_io, [input] { input->start(); });
    runLoop();

    const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client, 0);
    // A 10-second receive time-out turns a missing reply into a failed assertion instead of a hung
    // test.
    timeval timeout{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sends and receives alternate, so each reply is matched to its own query.
    for (int i = 0; i < 20; ++i) {
        const std::string query = "query " + std::to_string(i);
        ASSERT_EQ(sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(query.size()));
        char reply[256];
        const ssize_t n = recv(client, reply, sizeof(reply), 0);
        ASSERT_GT(n, 0) << "no reply to datagram " << i;
        EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), "to 192.0.2.53:53: " + query);
    }
    ::close(client);
    m_io->stop();
    m_loop.join();
    EXPECT_EQ(input->datagramsReceived(), 20u);
    EXPECT_EQ(input->datagramsSent(), 20u);
    EXPECT_EQ(session->getRecvBytes(), 20u * std::string("to 192.0.2.53:53: query 0").size() + 10u);
}

}  // namespace

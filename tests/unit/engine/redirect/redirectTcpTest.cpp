// Redirected TCP connections over real loopback sockets, in virtual time:
// the sniff phase (HTTP, TLS in two reads, CONNECT, silence, the size cap),
// the queue and its retry timer, the write chain back to the peer, and the
// end of the peer's stream.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/asioTimer.h"
#include "engine/redirect/redirectTcp.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TLS ClientHello naming `host`, as one record.
std::string clientHello(const std::string& host) {
    auto be16 = [](size_t v) { return std::string{char(v >> 8), char(v)}; };
    const std::string name = std::string(1, '\0') + be16(host.size()) + host;
    const std::string sni = be16(0) + be16(name.size() + 2) + be16(name.size()) + name;
    std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') + be16(2) +
                       std::string("\x13\x01", 2) + std::string("\x01\x00", 2) + be16(sni.size()) + sni;
    const std::string handshake = std::string(1, '\x01') + '\0' + be16(body.size()) + body;
    return std::string("\x16\x03\x01", 3) + be16(handshake.size()) + handshake;
}

class RedirectTcpTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        hxproxy::AsioClock::setManual(true);
        acceptor =
            std::make_unique<tcp::acceptor>(*m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client = std::make_unique<tcp::socket>(*m_io);
        client->connect(acceptor->local_endpoint());
        auto accepted = std::make_shared<tcp::socket>(*m_io);
        acceptor->accept(*accepted);
        input = std::make_shared<hxproxy::RedirectTcp>();
        input->initial(accepted);
    }
    void TearDown() override {
        if (session) {
            session->stop();
            session->release();
        }
        hxproxy::AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return hxtest::runIoUntil(*m_io, done, limit);
    }
    // Runs the loop for a while (what must not happen stays undone).
    void runFor(std::chrono::milliseconds span) { hxtest::runIoFor(*m_io, span); }

    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        runFor(std::chrono::milliseconds(30));
    }

    void write(const std::string& bytes) { asio::write(*client, asio::buffer(bytes)); }

    // The session as a creator makes it, with a recording output.
    void makeSession() {
        output = std::make_shared<FakeOutput>(endpointOf("192.0.2.80", 443, 6, "tunnel"));
        session = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(session);
        output->setSession(session);
    }
    std::string offered() const {
        std::string all;
        for (const auto& sent : output->sent) all += sent.bytes;
        return all;
    }

    // Sniffing: records the request and makes the session in it.
    void sniff() {
        input->setCreateTcpSessionCallback([this](const std::string& host, const std::string& kind,
                                                  const std::shared_ptr<hxproxy::InputTransportBase>&) {
            ++requests;
            requestedHost = host;
            requestedKind = kind;
            makeSession();
        });
        input->asioReadResolve();
    }

    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<tcp::socket> client;
    std::shared_ptr<hxproxy::RedirectTcp> input;
    std::shared_ptr<FakeOutput> output;
    std::shared_ptr<hxproxy::Session> session;
    int requests = 0;
    std::string requestedHost = "unset", requestedKind = "unset";
};

TEST_F(RedirectTcpTest, APartTakenLeavesTheRestForTheRetryTenTicksLaterWithoutSniffing) {
    makeSession();
    output->takeAtMost = 100;
    input->startTransfer();
    const std::string data(300, 'a');
    write(data);
    ASSERT_TRUE(runUntil([&] { return output->sent.size() == 1; }));
    EXPECT_EQ(input->pendingBytes(), 200u);
    EXPECT_TRUE(input->isRetryArmed());

    output->takeAtMost = static_cast<size_t>(-1);
    advance(9);
    EXPECT_EQ(output->sent.size(), 1u);
    advance(1);
    ASSERT_TRUE(runUntil([&] { return output->sent.size() == 2; }));
    EXPECT_EQ(output->sent[1].bytes, std::string(200, 'a'));
    EXPECT_EQ(input->pendingBytes(), 0u);
    EXPECT_FALSE(input->isRetryArmed());
}

TEST_F(RedirectTcpTest, NewDataWaitsBehindTheQueue) {
    makeSession();
    output->takeAtMost = 0;
    EXPECT_EQ(input->uploadTcpMessage(bytesBuffer("first ")), 0u);
    EXPECT_EQ(input->uploadTcpMessage(bytesBuffer("second")), 0u);
    output->takeAtMost = static_cast<size_t>(-1);
    output->sent.clear();
    input->flushRecvDataCache();
    EXPECT_EQ(offered(), "first second");
    EXPECT_EQ(input->pendingBytes(), 0u);
}

// The userspace stack's output reports a write before its send returns,
// while the queue's walk still holds the buffer it offered: each queued byte
// still goes out once, in order, and the end of the peer's stream still ends
// the flow.
TEST_F(RedirectTcpTest, AnOutputReportingItsWriteAtOnceGetsEveryByteOnce) {
    makeSession();
    output->takeAtMost = 0;
    EXPECT_EQ(input->uploadTcpMessage(bytesBuffer("first ")), 0u);
    EXPECT_EQ(input->uploadTcpMessage(bytesBuffer("second")), 0u);
    output->takeAtMost = static_cast<size_t>(-1);
    output->room = 64;
    output->reportsAtOnce = true;
    output->sent.clear();
    input->flushRecvDataCache();
    runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(offered(), "first second");
    EXPECT_EQ(input->pendingBytes(), 0u);

    output->sent.clear();
    write("last words");
    client->shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(runUntil([&] { return session->isClosed(); }, std::chrono::seconds(5)));
    EXPECT_EQ(offered(), "last words");
}

TEST_F(RedirectTcpTest, AnHttpRequestYieldsItsHostAndReachesTheSession) {
    sniff();
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: www.example.test\r\nAccept: */*\r\n\r\n";
    write(request);
    ASSERT_TRUE(runUntil([&] { return requests == 1; }));
    EXPECT_EQ(requestedHost, "www.example.test");
    EXPECT_EQ(requestedKind, "http");
    EXPECT_EQ(offered(), request);
}

TEST_F(RedirectTcpTest, AClientHelloInTwoReadsYieldsTheFullServerName) {
    sniff();
    const std::string hello = clientHello("media.example.test");
    write(hello.substr(0, 40));
    ASSERT_TRUE(runUntil([&] { return input->pendingBytes() == 40; }));
    EXPECT_EQ(requests, 0);
    write(hello.substr(40));
    ASSERT_TRUE(runUntil([&] { return requests == 1; }));
    EXPECT_EQ(requestedHost, "media.example.test");
    EXPECT_EQ(requestedKind, "tls");
    EXPECT_EQ(offered(), hello);
}

TEST_F(RedirectTcpTest, APeerThatSendsNothingGetsItsSessionAtTheHostTimeout) {
    sniff();
    advance(hxproxy::AcceptedTcpInput::kHostTimeoutTicks - 1);
    EXPECT_EQ(requests, 0);
    advance(1);
    ASSERT_TRUE(runUntil([&] { return requests == 1; }));
    EXPECT_EQ(requestedHost, "");
    EXPECT_EQ(requestedKind, "");
}

// First bytes that can start neither a request head nor a ClientHello
// (iperf3's cookie, an SSH greeting, a game's binary hello, a tab after the
// method): nothing later can name the host, so the session is asked for at
// once, not at the time-out, and the bytes reach it.
class RedirectTcpFirstBytes : public RedirectTcpTest, public testing::WithParamInterface<std::string> {};

TEST_P(RedirectTcpFirstBytes, OfNeitherProtocolGetTheSessionWithoutWaiting) {
    sniff();
    write(GetParam());
    ASSERT_TRUE(runUntil([&] { return requests == 1; })) << "the clock did not move";
    EXPECT_EQ(requestedHost, "");
    EXPECT_EQ(requestedKind, "");
    ASSERT_TRUE(runUntil([&] { return offered() == GetParam(); }));
}

INSTANTIATE_TEST_SUITE_P(NotHttpNorTls, RedirectTcpFirstBytes,
                         testing::Values(std::string("abcdefghijklmnopqrstuvwxyz234567abcd") + '\0',
                                         "SSH-2.0-OpenSSH_9.2\r\n", std::string("\x01\x02\x03\x04", 4),
                                         "GET\t/ HTTP/1.1\r\n"));

// A method still being sent may yet become a request head: the flow waits
// for the rest (or the time-out), as for a silent peer.
TEST_F(RedirectTcpTest, ABeginningThatMayBeAMethodWaitsForMore) {
    sniff();
    write("GET");
    runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(requests, 0);
    write(" / HTTP/1.1\r\nHost: a.test\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return requests == 1; }));
    EXPECT_EQ(requestedHost, "a.test");
    EXPECT_EQ(requestedKind, "http");
}

// A request head that never ends (one header value without end) could still
// name its host: the flow reads on, up to the cap.
TEST_F(RedirectTcpTest, TheSniffPhaseStopsReadingAtItsCap) {
    sniff();
    const std::string stream =
        "GET / HTTP/1.1\r\nX-Long: " + std::string(hxproxy::AcceptedTcpInput::kSniffLimit + 8192, 'a');
    std::thread writer([&] {
        boost::system::error_code ignored;
        asio::write(*client, asio::buffer(stream), ignored);
    });
    const bool requested = runUntil([&] { return requests == 1; });
    client->shutdown(tcp::socket::shutdown_both);
    writer.join();
    ASSERT_TRUE(requested) << "the session was asked for without the clock moving";
    EXPECT_EQ(requestedHost, "");
    EXPECT_GE(offered().size(), hxproxy::AcceptedTcpInput::kSniffLimit);
}

TEST_F(RedirectTcpTest, AnsweredConnectDropsOnlyTheRequestHead) {
    input->setHttpConnectEnabled(true);
    sniff();
    const std::string hello = clientHello("h.example");
    write("CONNECT h.example:8443 HTTP/1.1\r\nHost: h.example:8443\r\nUser-Agent: t\r\n\r\n" + hello);
    std::string answer(39, '\0');
    size_t got = 0;
    ASSERT_TRUE(runUntil([&] {
        boost::system::error_code error;
        const size_t ready = client->available(error);
        if (ready) got += client->read_some(asio::buffer(&answer[got], answer.size() - got));
        return got == answer.size();
    }));
    EXPECT_EQ(answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return requests == 1; }));
    EXPECT_EQ(requestedHost, "h.example:8443");
    EXPECT_EQ(requestedKind, "http-connect");
    // The creator starts the transfer.
    EXPECT_TRUE(output->sent.empty());
    input->startTransfer();
    EXPECT_EQ(offered(), hello);
    runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(client->available(), 0u) << "nothing beyond the 39 bytes";
}

TEST_F(RedirectTcpTest, ConnectWithoutTheAnswerIsForwarded) {
    sniff();
    const std::string request = "CONNECT h.example:8443 HTTP/1.1\r\nHost: h.example:8443\r\n\r\n";
    write(request);
    ASSERT_TRUE(runUntil([&] { return requests == 1; }));
    EXPECT_EQ(requestedHost, "h.example");
    EXPECT_EQ(requestedKind, "http-connect");
    EXPECT_EQ(offered(), request);
}

TEST_F(RedirectTcpTest, DataFromTheSessionIsWrittenInOrderAndHandedBack) {
    makeSession();
    input->startTransfer();
    EXPECT_EQ(output->deliver("abc"), 3u) << "the bytes taken are counted";
    EXPECT_EQ(output->deliver("defgh"), 5u);
    std::string received(8, '\0');
    size_t got = 0;
    ASSERT_TRUE(runUntil([&] {
        boost::system::error_code error;
        if (client->available(error))
            got += client->read_some(asio::buffer(&received[got], received.size() - got));
        return got == received.size() && output->inputSent.size() == 2;
    }));
    EXPECT_EQ(received, "abcdefgh");
    EXPECT_EQ(output->inputSent, (std::vector<size_t>{3, 5}));
}

TEST_F(RedirectTcpTest, AFlowStoppedWhileWritingStillDeliversWhatTheOutputHandedOver) {
    makeSession();
    input->startTransfer();
    // Far more than the sockets buffer: most of it is still queued when the
    // far side finishes and the flow stops.
    const std::string chunk(128 * 1024, 'x');
    constexpr size_t kChunks = 64;
    for (size_t i = 0; i < kChunks; ++i) ASSERT_EQ(output->deliver(chunk), chunk.size());
    session->stop();
    EXPECT_TRUE(input->isClosed()) << "the flow takes nothing more";

    client->non_blocking(true);
    std::string buffer(64 * 1024, '\0');
    size_t got = 0;
    bool ended = false;
    ASSERT_TRUE(runUntil([&] {
        boost::system::error_code error;
        const size_t n = client->read_some(asio::buffer(buffer), error);
        got += n;
        if (error && error != asio::error::would_block) ended = true;
        return ended;
    }));
    EXPECT_EQ(got, kChunks * chunk.size()) << "every byte reaches the peer before the connection ends";
}

TEST_F(RedirectTcpTest, TheEndOfThePeersStreamStopsTheFlowOnceItsLastBytesWentOut) {
    makeSession();
    input->startTransfer();
    write("last words");
    client->shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(runUntil([&] { return output->sent.size() == 1; }));
    runFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(session->isClosed()) << "the output has not written them yet";
    session->notifyOutputSent(10, {});
    ASSERT_TRUE(runUntil([&] { return session->isClosed(); }));
    EXPECT_TRUE(input->isClosed());
}

TEST_F(RedirectTcpTest, AClosedConnectionTakesNothingAndNamesItself) {
    makeSession();
    const int handle = input->getNativeHandle();
    EXPECT_GE(handle, 0);
    EXPECT_EQ(input->getName(), "tcp-" + std::to_string(handle));
    input->close();
    EXPECT_EQ(input->getNativeHandle(), -1);
    EXPECT_TRUE(logged("get socket handle failed, tcp socket is null"));
    EXPECT_EQ(input->getName(), "tcp-closed");
    EXPECT_EQ(input->send(bytesBuffer("late"), {}), 0u);
    EXPECT_EQ(input->uploadTcpMessage(bytesBuffer("late")), 0u);
}

}  // namespace
}  // namespace hxtest

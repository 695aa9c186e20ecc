// The relay streams on loopback: the open flag, waits, blocking receives at
// the peer's close, shutdown and close, failure reports and the trust-anchor
// setting.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/session/tcpHandshake.h"
#include "engine/session/tlsContext.h"
#include "engine/session/tlsHandshake.h"
#include "tests/unit/engine/session/streamTestSupport.h"
#include "tests/unit/engine/session/tlsPeer.h"

namespace hxtest {
namespace {

using boost::asio::ip::tcp;
using hxproxy::Handshake;
using hxproxy::TCPHandshake;
using hxproxy::TLSHandshake;

class HandshakeTest : public ::testing::Test {
protected:
    // Starts each test with no server names, because the connect-failure test sets one and then
    // checks the set.
    void SetUp() override { setServerNames({}); }

    // Lets a test run one body against both stream kinds through the Handshake interface.
    std::shared_ptr<Handshake> make(bool tls) {
        if (tls) return std::make_shared<TLSHandshake>(m_io);
        return std::make_shared<TCPHandshake>(m_io);
    }

    // A loopback port nobody listens on.
    uint16_t closedPort() {
        // Port 0 lets the system choose a free port; the acceptor closes when `probe` goes out of
        // scope, so a connect to the returned port is refused.
        tcp::acceptor probe(m_io, {boost::asio::ip::address_v4::loopback(), 0});
        return probe.local_endpoint().port();
    }

    boost::asio::io_context m_io;
    TrustAnchor m_anchor{TestCertificates::perRun().caFile()};
    // Records reports and marks in the order they happen, so tests can check what came first.
    Timeline m_timeline;
};

TEST_F(HandshakeTest, OpenFlagFollowsOpenAndCloseNotTheSocket) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        // Takes connections but never speaks, so a TLS handshake stays pending.
        tcp::acceptor listener(m_io, {boost::asio::ip::address_v4::loopback(), 0});
        auto stream = make(tls);
        EXPECT_FALSE(stream->isOpen());
        // -1 is the handle of a stream whose socket is not open.
        EXPECT_EQ(stream->getNativeHandle(), -1);

        bool called = false;
        boost::system::error_code result;
        // No open() first: asyncConnect opens the socket itself.
        stream->asyncConnect(listener.local_endpoint(), [&](const boost::system::error_code& ec) {
            called = true;
            result = ec;
        });
        // The socket was opened for the connect, the flag was not.
        EXPECT_NE(stream->getNativeHandle(), -1);
        EXPECT_FALSE(stream->isOpen());
        if (tls) {
            // Closing the pending handshake releases the socket and reports nothing.
            tcp::socket peer(m_io);
            listener.accept(peer);
            // Waiting for the client hello shows that the TCP connect is done and the TLS
            // handshake is pending, so the close below hits the handshake.
            ASSERT_TRUE(runUntil(m_io, [&] { return peer.available() > 0; }));  // the client hello
            stream->close();
            EXPECT_EQ(stream->getNativeHandle(), -1);
            ASSERT_TRUE(runUntil(m_io, [&] { return called; }));
            EXPECT_EQ(result, boost::asio::error::operation_aborted);
        } else {
            // A plain TCP connect completes through the listener's backlog without an accept, and
            // the flag stays false even after it succeeds.
            ASSERT_TRUE(runUntil(m_io, [&] { return called; }));
            EXPECT_FALSE(result) << result.message();
            EXPECT_FALSE(stream->isOpen());
            stream->close();
        }

        auto opened = make(tls);
        // An explicit open is the only thing that sets the flag.
        opened->open(tcp::v4());
        EXPECT_TRUE(opened->isOpen());
        EXPECT_NE(opened->getNativeHandle(), -1);
        opened->close();
        EXPECT_FALSE(opened->isOpen());
        EXPECT_EQ(opened->getNativeHandle(), -1);
    }
    // Neither kind reported anything in either pass, including the aborted TLS handshake.
    EXPECT_TRUE(m_timeline.reports().empty());
}

TEST_F(HandshakeTest, TcpWaitOfAnUnknownTypeFailsThroughTheLoop) {
    tcp::acceptor listener(m_io, {boost::asio::ip::address_v4::loopback(), 0});
    auto stream = std::make_shared<TCPHandshake>(m_io);
    stream->open(tcp::v4());
    stream->connect(listener.local_endpoint());
    struct Case {
        int type;
        boost::system::error_code expected;
    };
    // kWaitWrite succeeds on the connected socket; 3 and -1 are types the stream does not know,
    // and they are reported to the handler as invalid_argument rather than thrown.
    const Case cases[] = {{Handshake::kWaitWrite, {}},
                          {3, boost::asio::error::invalid_argument},
                          {-1, boost::asio::error::invalid_argument}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.type);
        bool called = false;
        boost::system::error_code result;
        stream->asyncWait(tc.type, [&](const boost::system::error_code& ec) {
            called = true;
            result = ec;
        });
        // Even an error is not delivered inline; it arrives only when the loop runs.
        EXPECT_FALSE(called);
        ASSERT_TRUE(runUntil(m_io, [&] { return called; }));
        EXPECT_EQ(result, tc.expected);
        if (tc.expected) {
            // 22 is EINVAL on Linux, the errno behind invalid_argument.
            EXPECT_EQ(result.value(), 22);
        }
    }
    stream->close();
}

TEST_F(HandshakeTest, TlsWaitDropsItsHandler) {
    auto stream = std::make_shared<TLSHandshake>(m_io);
    stream->open(tcp::v4());
    // The handler captures `sentinel` by value; the weak_ptr shows when that captured copy is
    // destroyed.
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    bool called = false;
    stream->asyncWait(Handshake::kWaitWrite,
                      [&called, sentinel](const boost::system::error_code&) { called = true; });
    // Drops the test's own reference so that only the handler's copy keeps the int alive.
    sentinel.reset();
    m_io.restart();
    m_io.poll();
    EXPECT_FALSE(called);
    // The TLS stream neither calls nor keeps the handler: after one poll its captured copy is
    // gone.
    EXPECT_TRUE(watch.expired());
    stream->close();
}

TEST_F(HandshakeTest, TcpReceiveThrowsAtEndOfFile) {
    tcp::acceptor listener(m_io, {boost::asio::ip::address_v4::loopback(), 0});
    auto stream = std::make_shared<TCPHandshake>(m_io);
    stream->open(tcp::v4());
    stream->connect(listener.local_endpoint());
    tcp::socket peer(m_io);
    listener.accept(peer);
    // The bytes are written before the close, so the first receive gets them and the next one
    // reaches end of file.
    boost::asio::write(peer, boost::asio::buffer("hey", 3));
    peer.close();

    char data[16];
    EXPECT_EQ(stream->receive(boost::asio::buffer(data)), 3u);
    try {
        stream->receive(boost::asio::buffer(data));
        ADD_FAILURE() << "no exception at end of file";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::eof);
        // The exception text names the receive operation.
        EXPECT_NE(std::string(e.what()).find("receive"), std::string::npos) << e.what();
    }
    stream->close();
}

// Connects a TLS stream to `peer` and runs the handshake.
void connectTls(boost::asio::io_context& io, TLSHandshake& stream, const TlsPeer& peer) {
    bool called = false;
    boost::system::error_code result;
    stream.open(tcp::v4());
    stream.asyncConnect(peer.endpoint(), [&](const boost::system::error_code& ec) {
        called = true;
        result = ec;
    });
    // runUntil fails fatally if the handler never runs; callers wrap this helper in
    // ASSERT_NO_FATAL_FAILURE, because an ASSERT here returns only from the helper.
    ASSERT_TRUE(runUntil(io, [&] { return called; }));
    ASSERT_FALSE(result) << result.message();
}

TEST_F(HandshakeTest, TlsReceiveGivesZeroAtThePeersCloseAndOnFailure) {
    TlsPeer peer([](TlsPeer::Stream& s) {
        boost::asio::write(s, boost::asio::buffer("hey", 3));
        // Sends close-notify, then waits for the client's, which never comes.
        boost::system::error_code ec;
        s.shutdown(ec);
    });
    auto stream = std::make_shared<TLSHandshake>(m_io);
    ASSERT_NO_FATAL_FAILURE(connectTls(m_io, *stream, peer));
    char data[16];
    size_t got = 0;
    // TLS may deliver the three bytes in pieces, so the loop reads until all of them have arrived.
    while (got < 3) {
        const size_t n = stream->receive(boost::asio::buffer(data + got, sizeof data - got));
        ASSERT_GT(n, 0u);
        got += n;
    }
    EXPECT_EQ(std::string(data, 3), "hey");
    // After the peer's close-notify, the TLS receive returns 0, whereas the TCP stream throws eof.
    EXPECT_EQ(stream->receive(boost::asio::buffer(data)), 0u);
    stream->close();

    // Never connected: a failure, also 0.
    auto idle = std::make_shared<TLSHandshake>(m_io);
    // The receive fails on a stream that was never opened or connected, and it returns 0 instead
    // of throwing.
    EXPECT_EQ(idle->receive(boost::asio::buffer(data)), 0u);
}

TEST_F(HandshakeTest, SecondTlsShutdownDoesNothing) {
    // Atomic because the peer's thread sets it while the test's loop reads it.
    std::atomic<bool> finSeen{false};
    TlsPeer peer([&](TlsPeer::Stream& s) {
        char data[64];
        boost::system::error_code ec;
        while (!ec) s.read_some(boost::asio::buffer(data), ec);  // until the client's close-notify
        s.shutdown(ec);                                          // ours back
        // Drains the raw TCP layer until read_some reports eof, which is the client's FIN.
        while (s.next_layer().read_some(boost::asio::buffer(data), ec) > 0) {
        }
        finSeen = ec == boost::asio::error::eof;
    });
    auto stream = std::make_shared<TLSHandshake>(m_io);
    ASSERT_NO_FATAL_FAILURE(connectTls(m_io, *stream, peer));
    // Starts the close-notify exchange from the client side; the peer answers with its own.
    stream->shutdown(Handshake::kShutdownSend);
    // The send side's FIN follows the close-notify exchange.
    ASSERT_TRUE(runUntil(m_io, [&] { return finSeen.load(); }));

    // Done once: a second call shuts no further direction down.
    stream->shutdown(Handshake::kShutdownReceive);
    m_io.restart();
    m_io.poll();
    char byte;
    // A non-blocking recv gives -1 with EAGAIN, so the receive side is still open and empty; a
    // shut-down receive side would give 0.
    EXPECT_EQ(::recv(stream->getNativeHandle(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    stream->close();
    // close releases the handle even after the shutdown.
    EXPECT_EQ(stream->getNativeHandle(), -1);
}

TEST_F(HandshakeTest, CloseOfANeverOpenedTlsStreamDoesNothing) {
    auto stream = std::make_shared<TLSHandshake>(m_io);
    // close on a stream that was never opened does not throw.
    EXPECT_NO_THROW(stream->close());
    EXPECT_FALSE(stream->isOpen());
    EXPECT_EQ(stream->getNativeHandle(), -1);
    m_io.restart();
    m_io.poll();
    // It posts no report either.
    EXPECT_TRUE(m_timeline.reports().empty());
    // Still usable afterwards.
    stream->open(tcp::v4());
    EXPECT_TRUE(stream->isOpen());
    stream->close();
}

TEST_F(HandshakeTest, TlsConnectFailureIsReportedBeforeTheHandler) {
    // One configured name, so the test can check that a connect failure leaves it in place.
    setServerNames({"relay.hx.test"});
    auto stream = std::make_shared<TLSHandshake>(m_io);
    stream->open(tcp::v4());
    boost::system::error_code result;
    // closedPort has no listener, so the TCP connect is refused before any TLS begins.
    stream->asyncConnect({boost::asio::ip::address_v4::loopback(), closedPort()},
                         [&](const boost::system::error_code& ec) {
                             result = ec;
                             m_timeline.mark("handler");
                         });
    // Runs until the handler's mark is the newest entry, whatever came before it.
    ASSERT_TRUE(runUntil(
        m_io, [&] { return !m_timeline.entries().empty() && m_timeline.entries().back() == "handler"; }));
    EXPECT_EQ(result, boost::asio::error::connection_refused);
    // The failure report is recorded before the handler runs.
    EXPECT_EQ(m_timeline.entries(), (std::vector<std::string>{"report", "handler"}));
    ASSERT_EQ(m_timeline.reports().size(), 1u);
    EXPECT_EQ(m_timeline.reports()[0].type, 0u);
    EXPECT_EQ(m_timeline.reports()[0].name, "REPORT_USE_TLS_FAILED");
    // No server name in a connect failure, and none removed.
    EXPECT_EQ(m_timeline.reports()[0].text, reportText(result.value(), result.message(), 302016, ""));
    EXPECT_EQ(serverNames(), (std::set<std::string>{"relay.hx.test"}));
    stream->close();
}

TEST_F(HandshakeTest, VerifiedEchoOnLoopbackChecksTheAddress) {
    // Echo peer: it reads one chunk and writes the same bytes back.
    TlsPeer peer([](TlsPeer::Stream& s) {
        char data[64];
        boost::system::error_code ec;
        const size_t n = s.read_some(boost::asio::buffer(data), ec);
        if (!ec) boost::asio::write(s, boost::asio::buffer(data, n), ec);
    });
    auto stream = std::make_shared<TLSHandshake>(m_io);
    ASSERT_NO_FATAL_FAILURE(connectTls(m_io, *stream, peer));
    // No server names are configured, so the handshake sends none.
    EXPECT_EQ(stream->sentServerName(), "");
    EXPECT_EQ(stream->getRemoteEndpoint(), peer.endpoint());

    const std::string hello = "hello relay";
    bool written = false;
    stream->asyncWriteSome(boost::asio::buffer(hello), [&](const boost::system::error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, hello.size());
        written = true;
    });
    char data[64];
    size_t got = 0;
    // Each completion reads again until the whole greeting has come back in as many pieces as TLS
    // delivers; std::function lets the lambda call itself.
    std::function<void()> read = [&] {
        stream->asyncReadSome(boost::asio::buffer(data + got, sizeof data - got),
                              [&](const boost::system::error_code& ec, size_t n) {
                                  ASSERT_FALSE(ec) << ec.message();
                                  got += n;
                                  if (got < hello.size()) read();
                              });
    };
    read();
    // Both the write completion and the full echo are needed before the data is compared.
    ASSERT_TRUE(runUntil(m_io, [&] { return written && got >= hello.size(); }));
    EXPECT_EQ(std::string(data, got), hello);
    stream->shutdown(Handshake::kShutdownBoth);
    stream->close();
    // A verified exchange and an orderly shutdown report nothing.
    EXPECT_TRUE(m_timeline.reports().empty());
}

TEST_F(HandshakeTest, AddressTheCertificateLacksFailsWithoutANameToRotate) {
    // Loopback too, but not the address the certificate names.
    TlsPeer peer({}, "127.0.0.2", "127.0.0.1");
    auto stream = std::make_shared<TLSHandshake>(m_io);
    stream->open(tcp::v4());
    bool called = false;
    boost::system::error_code result;
    stream->asyncConnect(peer.endpoint(), [&](const boost::system::error_code& ec) {
        called = true;
        result = ec;
    });
    ASSERT_TRUE(runUntil(m_io, [&] { return called; }));
    // Verification fails with a real error, not the operation_aborted that a close would give.
    EXPECT_TRUE(result);
    EXPECT_NE(result, boost::asio::error::operation_aborted);
    // No name was configured: nothing to report or remove.
    EXPECT_TRUE(m_timeline.reports().empty());
    stream->close();
}

TEST(TlsTrustAnchorSetting, SettingsFileNamesTheBundleAndTheContextFollowsIt) {
    auto* settings = hxproxy::ClientConfigure::instance();
    // ClientConfigure is a process-wide instance, so the setting is saved and restored at the end.
    const std::string previous = settings->m_tlsCaFile;
    EXPECT_EQ(std::string(hxproxy::ClientConfigure::kDefaultTlsCaFile), "/etc/ssl/certs/ca-certificates.crt");

    // The pid in the name keeps concurrent runs from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("hx-tls-setting-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Writes a settings file with the given relay section plus authenticate and network sections,
    // and returns its path.
    const auto write = [&](const std::string& name, const std::string& relay) {
        std::ofstream(dir / name) << relay
                                  << "[authenticate]\ngame_id = 1\n[network]\ndev_name = \"utun3\"\n";
        return (dir / name).string();
    };
    const std::string caFile = TestCertificates::perRun().caFile();
    // load returns 0 on success; the named bundle is taken as given.
    ASSERT_EQ(settings->load(write("named.toml", "[relay]\ntls_ca_file = \"" + caFile + "\"\n").c_str()), 0);
    EXPECT_EQ(settings->m_tlsCaFile, caFile);
    // One context while the setting stays; a new one when it changes.
    auto first = hxproxy::TlsContext::instance()->clientContext();
    EXPECT_EQ(hxproxy::TlsContext::instance()->clientContext(), first);
    ASSERT_EQ(settings->load(write("empty.toml", "[relay]\ntls_ca_file = \"\"\n").c_str()), 0);
    // An empty tls_ca_file falls back to the default bundle.
    EXPECT_EQ(settings->m_tlsCaFile, hxproxy::ClientConfigure::kDefaultTlsCaFile);
    // Changing the setting yields a new client context instead of the cached one.
    EXPECT_NE(hxproxy::TlsContext::instance()->clientContext(), first);

    // Restores the saved setting before the temporary files are removed.
    settings->m_tlsCaFile = previous;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hxtest

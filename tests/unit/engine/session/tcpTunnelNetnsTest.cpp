// TCP tunnels through hx-relay between three namespaces: curl and iperf3
// through the TCP socket input and TunnelTcp (plain and scrambled) or
// TunnelTLSOverTcp; verification failures, a refused destination, and the
// upload bucket pacing a non-stack flow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/ratelimit/rateLimiterManager.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/loopedProgram.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"
#include "tests/unit/engine/session/streamTestSupport.h"
#include "tests/unit/engine/session/tcpTunnelSupport.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// Builds three network namespaces (client, relay and server) joined by two links, runs hx-relay in
// the middle, and drives tunnels from the client namespace while this thread runs the io_context.
// The bulk tests start a server program in the server namespace and open one TunnelAcceptor per
// variant (plain, scrambled, TLS). Each acceptor is reached through its local port, and its
// tunnels are read after curl, iperf3 or a socket writer has run through it. The failure tests
// build one Probe flow and wait for its session to close with the expected reason. The relay's
// event log backs the checks on what it saw, and TearDown expects the relay to exit with zero
// before it restores settings and registry.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// The same seed gives the same file on every run.
void writeRandomFile(const std::string& path, size_t size, uint64_t seed) {
    std::string data(size, '\0');
    std::mt19937_64 random(seed);
    // i + 8 <= size keeps each memcpy inside the string: for size 20, words go to 0 and 8, and
    // bytes 16 to 19 stay zero.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(&data[i], &word, 8);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::string sha256(const std::string& path) {
    // sha256sum prints the 64 hex digits before the file name, so the first 64 characters are the
    // digest.
    return runChecked({"sha256sum", path}).substr(0, 64);
}

// Server names the TLS stream checks; the registry keeps no game behind.
void useServerNames(const std::vector<std::string>& names) {
    setServerNames(names);
    hxproxy::ConfigManagerAgg::instance()->clearGames();
}

class TcpTunnelNetnsTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // After a skip the fixture stays mostly empty; TearDown copes by checking the relay and
        // m_dir before using them.
        if (IsSkipped()) return;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        // The settings object outlives the test, so the local address and the tunnel time-out are
        // saved here and restored in TearDown.
        m_savedAddress = settings->m_localAddress;
        m_savedTimeout = settings->m_tcpTunnelTimeout;
        settings->m_localAddress.clear();
        hxplatform::netif::setUplinkInterface("");
        m_net.client = &addNamespace();
        m_net.relayNs = &addNamespace();
        m_net.server = &addNamespace();
        // toServer.addrB is the server-side address that the server programs bind to and the
        // tunnels target.
        m_net.toRelay = link(*m_net.client, *m_net.relayNs);
        m_net.toServer = link(*m_net.relayNs, *m_net.server);
        m_net.startRelay(HX_RELAY_PATH);
        char pattern[] = "/tmp/hx_tcp_tunnel.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_io = boost::make_shared<asio::io_context>();
        useServerNames({kTunnelCertName});
    }
    void TearDown() override {
        // The background programs go first, before the relay stops and the directory they write
        // into is removed.
        m_programs.clear();
        if (m_net.relay) {
            // A non-zero exit from the relay fails the test, with its output attached.
            EXPECT_EQ(m_net.relay->stop(), 0) << m_net.relay->output();
        }
        m_net.relay.reset();
        if (!m_dir.empty()) runCommand({"rm", "-rf", m_dir});
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localAddress = m_savedAddress;
        settings->m_tcpTunnelTimeout = m_savedTimeout;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        NetnsTest::TearDown();
    }

    void startInServer(std::vector<std::string> argv) {
        // The ip netns exec prefix runs the program inside the server namespace.
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_net.server->name()});
        m_programs.push_back(std::make_unique<Background>(argv));
    }

    bool waitForServer(uint16_t port) { return m_net.serverAccepts({port}); }


    // Runs a program in the client namespace while this thread runs the loop.
    CommandResult runClientProgram(std::vector<std::string> argv, std::chrono::seconds limit) {
        return hxtest::runProgramWhileLooping(*m_io, m_net.client->name(), std::move(argv), limit);
    }

    // A flow whose input is a recording fake: for outcomes of the set-up.
    struct Probe {
        std::shared_ptr<FakeInput> input;
        std::shared_ptr<hxproxy::TunnelTcp> tunnel;
        std::shared_ptr<hxproxy::Session> session;
    };
    // Wires a session between a FakeInput and a tunnel from makeTunnel, then calls init against
    // the relay endpoint for the variant's TLS flag. The caller runs the loop until the session
    // closes, reads the close reason, then calls release.
    Probe probe(const TunnelVariant& variant, const hxproxy::EndPointAdapter& remote) {
        Probe p;
        p.input = std::make_shared<FakeInput>("tunnel");
        p.tunnel = makeTunnel(variant, remote);
        p.session = std::make_shared<hxproxy::Session>(m_io, p.input, p.tunnel);
        p.input->setSession(p.session);
        p.tunnel->setSession(p.session);
        p.tunnel->init(*m_io, m_net.relayEndpoint(variant.tls));
        return p;
    }

    // Points the trust anchor at this run's test authority for the whole test; a case can override
    // it with its own scoped TrustAnchor.
    TrustAnchor m_anchor{TestCertificates::perRun().caFile()};
    TunnelNetwork m_net;
    std::string m_dir;
    boost::shared_ptr<asio::io_context> m_io;
    std::vector<std::unique_ptr<Background>> m_programs;
    std::string m_savedAddress;
    // Overwritten in SetUp unless the test was skipped.
    uint32_t m_savedTimeout = 15;
};

// Each entry is a name, the TLS flag and the scramble flag, read as variant.name, variant.tls and
// variant.scramble.
const TunnelVariant kVariants[] = {
    {"plain", false, false},
    {"scrambled", false, true},
    {"tls", true, false},
};

TEST_F(TcpTunnelNetnsTest, CurlFetchesFiftyMebibytesThroughEachTunnel) {
    if (!installed("/usr/bin/curl") || !installed("/usr/bin/python3"))
        GTEST_SKIP() << "curl or python3 missing";
    // 50 MiB is 52428800 bytes; the digest of the served file is what each fetched copy must
    // match.
    constexpr size_t kSize = 50 * 1024 * 1024;
    writeRandomFile(m_dir + "/big.bin", kSize, 33);
    const std::string expected = sha256(m_dir + "/big.bin");
    startInServer({"/usr/bin/python3", "-m", "http.server", "--bind", m_net.toServer.addrB, "--directory",
                   m_dir, "8080"});
    ASSERT_TRUE(waitForServer(8080)) << "the HTTP server did not come up";

    // The namespace is entered for the rest of the test, so the acceptor and the tunnels'
    // connections to the relay start from the client side.
    NetNamespace::Enter inClient(*m_net.client);
    for (const auto& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        TunnelAcceptor acceptor(m_io, variant, tunnelDestination(m_net.toServer.addrB, 8080),
                                m_net.relayEndpoint(variant.tls));
        const std::string out = m_dir + "/fetched-" + variant.name + ".bin";
        // curl's own 170-second limit sits below the 180-second run limit, so a stall shows up as
        // curl's error rather than as the runner's.
        const auto result =
            runClientProgram({"curl", "-sS", "--max-time", "170", "-o", out,
                              "http://127.0.0.1:" + std::to_string(acceptor.port()) + "/big.bin"},
                             std::chrono::seconds(180));
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(std::filesystem::file_size(out), kSize);
        EXPECT_EQ(sha256(out), expected);
        ASSERT_EQ(acceptor.tunnels().size(), 1u);
        const auto& tunnel = acceptor.tunnels()[0];
        EXPECT_EQ(tunnel->isScrambled(), variant.scramble);
        if (variant.scramble) {
            EXPECT_GT(tunnel->getRecvPosition(), uint32_t(kSize));
        }
        EXPECT_EQ(tunnel->getCloseReason(), 0u);
        acceptor.closeAll();
        // Each fetched copy is removed so that three 50 MiB files do not pile up.
        std::filesystem::remove(out);
    }
    // One tunnel_open event per variant, in kVariants order: plain, scrambled, TLS.
    const auto opened = m_net.relay->log().events("tunnel_open");
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0]["scrambled"], false);
    EXPECT_EQ(opened[1]["scrambled"], true);
    // The tag travels in the TLS request too; only the plain stream uses it.
    EXPECT_EQ(opened[2]["scrambled"], false);
}

TEST_F(TcpTunnelNetnsTest, Iperf3RunsThroughEachTunnel) {
    if (!installed("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 missing";
    startInServer({"iperf3", "-s", "-B", m_net.toServer.addrB, "-p", "5201"});
    ASSERT_TRUE(waitForServer(5201)) << "iperf3 did not come up";
    NetNamespace::Enter inClient(*m_net.client);
    for (const auto& variant : kVariants) {
        // Each variant runs forward and then with -R, so data crosses the tunnel client-to-server
        // and then server-to-client.
        for (const bool reverse : {false, true}) {
            SCOPED_TRACE(std::string(variant.name) + (reverse ? " reverse" : " forward"));
            TunnelAcceptor acceptor(m_io, variant, tunnelDestination(m_net.toServer.addrB, 5201),
                                    m_net.relayEndpoint(variant.tls));
            std::vector<std::string> argv = {
                "iperf3", "-c", "127.0.0.1", "-p", std::to_string(acceptor.port()), "-t", "1", "-J"};
            if (reverse) argv.push_back("-R");
            const auto result = runClientProgram(argv, std::chrono::seconds(60));
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_NE(result.output.find("\"sum_received\""), std::string::npos) << result.output;
            acceptor.closeAll();
            // iperf3's server takes one test at a time: let it see the end.
            runUntil(
                *m_io, [] { return false; }, std::chrono::seconds(1));
        }
    }
}

TEST_F(TcpTunnelNetnsTest, RelayCertificateFromAnotherAuthorityOrForAnotherNameEndsWithReasonOne) {
    struct Case {
        const char* name;
        std::string trustAnchor;
        std::vector<std::string> names;
    };
    // The first case trusts kDefaultTlsCaFile instead of the run's authority; the second trusts
    // the run's authority but expects other.hx.test.
    const Case cases[] = {
        {"another authority", hxproxy::ClientConfigure::kDefaultTlsCaFile, {kTunnelCertName}},
        {"another name", TestCertificates::perRun().caFile(), {"other.hx.test"}},
    };
    NetNamespace::Enter inClient(*m_net.client);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Overrides m_anchor for this case only; the old anchor comes back at the end of the
        // iteration.
        TrustAnchor anchor(tc.trustAnchor);
        useServerNames(tc.names);
        Probe p = probe({"tls", true, false}, tunnelDestination(m_net.toServer.addrB, 8080));
        ASSERT_TRUE(runUntil(*m_io, [&] { return p.session->isClosed(); }));
        EXPECT_EQ(p.tunnel->getCloseReason(), hxproxy::TunnelTcp::kCloseConnectFailed);
        EXPECT_FALSE(p.tunnel->isEstablished());
        p.session->release();
    }
    // Waiting for "closed" lets the relay finish logging before the absence of request events is
    // checked.
    EXPECT_TRUE(m_net.relay->log().waitFor("closed", {}, std::chrono::seconds(5)));
    EXPECT_TRUE(m_net.relay->log().events("route").empty()) << "a request crossed an unverified stream";
    EXPECT_TRUE(m_net.relay->log().events("tunnel_request").empty());
}

TEST_F(TcpTunnelNetnsTest, RefusedDestinationEndsWithReasonThree) {
    NetNamespace::Enter inClient(*m_net.client);
    for (const auto& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        // Nothing listens on port 9 in the server namespace.
        Probe p = probe(variant, tunnelDestination(m_net.toServer.addrB, 9));
        ASSERT_TRUE(runUntil(*m_io, [&] { return p.session->isClosed(); }));
        EXPECT_EQ(p.tunnel->getCloseReason(), hxproxy::TunnelTcp::kCloseRemoteUnreachable);
        p.session->release();
    }
    // One refusal per variant, three in all.
    EXPECT_EQ(m_net.relay->log().events("tunnel_refused").size(), 3u);
}

TEST_F(TcpTunnelNetnsTest, RelayClosesARequestWithAnUnknownToken) {
    NetNamespace::Enter inClient(*m_net.client);
    // Flipping every bit of byte 15 gives a token of the same length that differs from
    // kRelayToken.
    Bytes token = kRelayToken;
    token[15] ^= 0xFF;
    auto input = std::make_shared<FakeInput>("tunnel");
    auto tunnel = makeTunnel({"plain", false, false}, tunnelDestination(m_net.toServer.addrB, 8080), token);
    auto session = std::make_shared<hxproxy::Session>(m_io, input, tunnel);
    input->setSession(session);
    tunnel->setSession(session);
    tunnel->init(*m_io, m_net.relayEndpoint(false));
    ASSERT_TRUE(runUntil(*m_io, [&] { return session->isClosed(); }));
    EXPECT_FALSE(tunnel->isEstablished());
    // Nothing came back through the tunnel to the input.
    EXPECT_TRUE(input->delivered.empty());
    session->release();
    EXPECT_TRUE(m_net.relay->log().waitFor("malformed", {{"reason", "unknown token"}}));
    EXPECT_TRUE(m_net.relay->log().events("tunnel_request").empty());
}

TEST_F(TcpTunnelNetnsTest, UploadBucketPacesANonStackFlowInOrder) {
    if (!installed("/usr/bin/socat")) GTEST_SKIP() << "socat missing";
    constexpr uint32_t kGame = 7;
    constexpr size_t kSize = 2 * 1024 * 1024;
    // kRate and kCapacity give the document's limit of 200 and capacity of 65536 in bytes per
    // second and bytes, as the timing check uses them.
    constexpr double kRate = 200 * 1024.0;
    constexpr double kCapacity = 64 * 1024.0;
    StartDocument document;
    document.gameId = kGame;
    document.clientExtra = R"(, "total_up_rate_limit": 200)";
    document.gameConfig = R"({"rate_capacity": 65536})";
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
    hxproxy::ClientConfigure::instance()->m_localAddress.clear();
    ASSERT_NE(hxproxy::ConfigManagerAgg::instance()->getRateLimiterManager(kGame), nullptr);
    // The bucket starts full: what it holds goes at once.
    auto up = hxproxy::ConfigManagerAgg::instance()->getRateLimiterManager(kGame)->getUpBucket();
    ASSERT_NE(up, nullptr);

    const std::string sent = m_dir + "/sent.bin";
    const std::string received = m_dir + "/received.bin";
    writeRandomFile(sent, kSize, 7);
    startInServer(
        {"socat", "-u", "TCP-LISTEN:9000,bind=" + m_net.toServer.addrB + ",reuseaddr", "CREATE:" + received});
    // socat is not polled with waitForServer; the pause gives its listener time to bind.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    NetNamespace::Enter inClient(*m_net.client);
    TunnelAcceptor acceptor(m_io, {"scrambled", false, true},
                            tunnelDestination(m_net.toServer.addrB, 9000, kGame), m_net.relayEndpoint(false));
    std::atomic<bool> written{false};
    // The writer has its own thread and io_context, because this thread must keep running m_io for
    // the tunnel to move data.
    std::thread writer([&] {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), acceptor.port()});
        std::ifstream in(sent, std::ios::binary);
        std::vector<char> data(kSize);
        in.read(data.data(), static_cast<std::streamsize>(kSize));
        asio::write(socket, asio::buffer(data));
        // The half-close marks the end of the upload while the socket stays open for reading.
        socket.shutdown(tcp::socket::shutdown_send);
        written = true;
        // Stays open until the test closes the flow.
        char byte;
        boost::system::error_code ignored;
        // read_some blocks until the flow is closed; its error is ignored because closing is how
        // the read ends.
        socket.read_some(asio::buffer(&byte, 1), ignored);
    });
    const auto start = std::chrono::steady_clock::now();
    auto fileSize = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(received, ec);
        return ec ? 0 : size_t(size);
    };
    // Timing runs until the received file reaches 2097152 bytes or 90 seconds pass.
    const bool arrived = runUntil(
        *m_io, [&] { return fileSize() >= kSize; }, std::chrono::seconds(90));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    acceptor.closeAll();
    // One more second of loop lets the close reach the writer's socket, so its read_some returns
    // and join can finish.
    runUntil(
        *m_io, [] { return false; }, std::chrono::seconds(1));
    writer.join();
    ASSERT_TRUE(arrived) << fileSize() << " bytes arrived";
    EXPECT_EQ(sha256(received), sha256(sent));
    // The full 65536-byte bucket goes at once, and the remaining 2031616 bytes go at 204800
    // bytes/s, about 9.92 s. The bounds therefore accept roughly 7.94 s to 29.76 s.
    const double expectedSeconds = (kSize - kCapacity) / kRate;
    EXPECT_GT(seconds, expectedSeconds * 0.8) << "the bucket let more through than its rate";
    EXPECT_LT(seconds, expectedSeconds * 3) << "the flow went much slower than its bucket";
}

}  // namespace
}  // namespace hxtest

// The tun redirect end to end: the engine's tun up in a client namespace,
// the data-process stand-in rewriting its TCP towards a listener of the
// system's stack, and each accepted connection paired with the output a
// test control object makes: LocalTcp (leaving by the uplink) or TunnelTcp
// through hx-relay. Real programs on both ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/log/nuvixLog.h"
#include "engine/redirect/tunRedirectManager.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/session/localTcp.h"
#include "platform/netif/netif.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/redirectDataProcess.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/session/tcpTunnelSupport.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
namespace sc = hxplatform::sysconfig;
using namespace std::chrono_literals;

constexpr uint32_t kGameId = 7;
// The HTTP server's port; the sniffing test also sends HTTPS to it.
constexpr uint16_t kHttpPort = 8080;

// True only when the path exists and is executable.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// A fixed seed gives the same content each run. Only whole 8-byte words are filled, so the last
// size % 8 bytes stay zero; 50 MiB divides evenly by 8.
void writeRandomFile(const std::string& path, size_t size, uint64_t seed) {
    std::string data(size, '\0');
    std::mt19937_64 random(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(&data[i], &word, 8);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::string sha256(const std::string& path) {
    // The first 64 characters of sha256sum's output are the hex digest.
    return runChecked({"sha256sum", path}).substr(0, 64);
}

// Whole file as text; empty when it cannot be opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes every TCP output: a direct one, or a tunnel to the relay.
class RedirectControl : public hxproxy::ControlBase {
public:
    // With no relay, every output connects straight to its destination.
    RedirectControl(boost::shared_ptr<asio::io_context> io, std::optional<asio::ip::tcp::endpoint> relay)
        : m_io(std::move(io)), m_relay(relay) {}

    // The session controls are not used here and all report success.
    void stop() override {}
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool isConnected() override { return true; }

    // The source endpoint is ignored. Each call bumps `made`, which is atomic because the test
    // thread reads it while the loop thread makes outputs.
    std::shared_ptr<hxproxy::OutputTransportBase> createTcpTransport(hxproxy::EndPointAdapter dst,
                                                                     hxproxy::EndPointAdapter) override {
        ++made;
        if (m_relay) {
            // A plain, non-encrypted tunnel to the relay for this destination; the relay makes the
            // onward connection.
            auto tunnel = makeTunnel({"plain", false, false}, dst);
            tunnel->init(*m_io, *m_relay);
            return tunnel;
        }
        auto local = std::make_shared<hxproxy::LocalTcp>(dst);
        local->connect(*m_io, dst);
        return local;
    }

    std::atomic<int> made{0};

private:
    boost::shared_ptr<asio::io_context> m_io;
    std::optional<asio::ip::tcp::endpoint> m_relay;
};

class RedirectNetnsTest : public NetnsTest {
protected:
    // Skips when the base fixture skipped or curl or python3 is missing. Process-wide settings,
    // shared tun settings and the uplink are reset first so nothing leaks in from another test.
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        if (!installed("/usr/bin/curl") || !installed("/usr/bin/python3"))
            GTEST_SKIP() << "curl or python3 missing";
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        // Log lines are discarded in these tests.
        log->init([](const std::string&) {});
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->reset();
        settings->m_localAddress.clear();
        hxproxy::TunInput::setShareSettings({});
        hxplatform::netif::setUplinkInterface("");

        // client -- relay (a router, and hx-relay for the tunnel) -- server
        m_net.client = &addNamespace();
        m_net.relayNs = &addNamespace();
        m_net.server = &addNamespace();
        for (auto* n : {m_net.client, m_net.relayNs, m_net.server}) {
            // IPv6 is off in all three namespaces, so every test path is IPv4.
            n->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
            n->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
        }
        m_net.toRelay = link(*m_net.client, *m_net.relayNs);
        m_net.toServer = link(*m_net.relayNs, *m_net.server);
        // Forwarding turns the relay namespace into the router between client and server.
        m_net.relayNs->sysctl("net.ipv4.ip_forward", "1");
        m_net.client->exec({"ip", "route", "add", "default", "via", m_net.toRelay.addrB});
        m_net.server->exec({"ip", "route", "add", "default", "via", m_net.toServer.addrA});
        // A second server address: ports reused towards another destination.
        m_secondServer = m_net.toServer.addrB.substr(0, m_net.toServer.addrB.rfind('.')) + ".3";
        m_net.server->exec({"ip", "addr", "add", m_secondServer + "/24", "dev", m_net.toServer.nameB});

        char tmpl[] = "/tmp/hxredirect-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // `ip netns exec` bind-mounts /etc/netns/<name>/resolv.conf over /etc/resolv.conf, so the
        // client namespace's programs see this file.
        m_netnsEtc = "/etc/netns/" + m_net.client->name();
        std::filesystem::create_directories(m_netnsEtc);
        const std::string resolv = m_netnsEtc + "/resolv.conf";
        ASSERT_TRUE(sc::writeFileAtomically(resolv, "nameserver 192.0.2.1\n", 0644));
        // Saved so TearDown can give the system configuration back its previous settings.
        m_previous = sc::currentSettings();
        sc::configure({m_dir + "/state", resolv});
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(m_dir);

        m_io = boost::make_shared<asio::io_context>();
        // The work guard keeps run() from returning while the loop is idle.
        m_work.emplace(asio::make_work_guard(*m_io));
        // The loop thread enters the client namespace first, so the tun, the listener and the
        // outputs it creates belong to that namespace.
        m_loop = std::thread([this] {
            NetNamespace::Enter inside(*m_net.client);
            m_io->run();
            m_loopDone = true;
        });
    }

    void TearDown() override {
        // m_io is empty when SetUp skipped, and then there is no loop to stop.
        if (m_io) {
            // Components are stopped on the loop thread, hub first and sessions last, before the
            // references are dropped.
            onLoop([&] {
                if (m_hub) m_hub->stop();
                if (m_standIn) m_standIn->deInitial();
                if (m_input) m_input->stop();
                if (m_sessions) m_sessions->stop();
                m_hub.reset();
                m_input.reset();
                m_standIn.reset();
                m_sessions.reset();
                m_control.reset();
            });
            // The loop runs out on its own: the device's and the flows'
            // cancelled operations release what they hold.
            m_work.reset();
            // Waits up to 20 s for run() to return on its own; failing that, the loop is stopped
            // by force and the test fails.
            if (!waitFor([&] { return m_loopDone.load(); }, 20s)) {
                ADD_FAILURE() << "the loop kept work after everything stopped";
                m_io->stop();
            }
            if (m_loop.joinable()) m_loop.join();
            // The input's stop also stopped the loop: what it left queued
            // (cancelled reads, accepts and timers) runs out here.
            m_io->restart();
            m_io->run_for(5s);
        }
        // Background programs go before the relay and the temporary files they may still use.
        m_programs.clear();
        if (m_net.relay) m_net.relay->stop();
        m_net.relay.reset();
        // m_dir is set only once SetUp got that far, and only then were the settings swapped.
        if (!m_dir.empty()) {
            sc::configure(m_previous);
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            std::filesystem::remove_all(m_netnsEtc, ec);
        }
        hxplatform::netif::setUplinkInterface("");
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown();
        NetnsTest::TearDown();
    }

    void onLoop(const std::function<void()>& fn) { runOnLoop(*m_io, fn); }

    // The engine's tun, the stand-in behind it and the control object.
    // Without `uplinkRecorded`, local outputs know only the machine's address.
    void startEngine(bool sniffing, bool throughRelay, bool uplinkRecorded = true) {
        // The relay is started only for the tunnel path; its endpoint is what RedirectControl
        // connects to.
        std::optional<asio::ip::tcp::endpoint> relay;
        if (throughRelay) {
            m_net.startRelay(HX_RELAY_PATH);
            relay = m_net.relayEndpoint(false);
        }
        m_control = std::make_shared<RedirectControl>(m_io, relay);
        // Built and wired on the loop thread; listenPort is checked afterwards from the test
        // thread.
        onLoop([&] {
            m_hub = std::make_shared<hxproxy::Intermediary>();
            m_input = std::make_shared<hxproxy::InputManager>(0, kGameId);
            m_standIn = std::make_shared<RedirectDataProcess>(m_io, sniffing);
            m_sessions = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
            m_sessions->setIoContext(m_io);
            m_sessions->addControlSession("tunnel", m_control);
            m_hub->setControlSessionManager(m_sessions, kGameId);
            m_input->setIntermediary(m_hub);
            m_hub->setInputManager(m_input);
            m_hub->setDataProcessDelegator(m_standIn);
            m_standIn->setIntermediary(m_hub);
            ASSERT_TRUE(m_input->initial(m_io, kGameId));
            m_standIn->initial(kGameId);
        });
        ASSERT_NE(m_standIn->listenPort(), 0);
        // With no uplink, the client's own address is recorded as the local address; for direct
        // outputs the uplink is the client's link to the relay; through the relay neither is set.
        if (!uplinkRecorded) {
            hxplatform::netif::setUplinkInterface("");
            hxproxy::ClientConfigure::instance()->m_localAddress = m_net.toRelay.addrA;
        } else if (!throughRelay) {
            hxplatform::netif::setUplinkInterface(m_net.toRelay.nameA);
        }
    }

    // python's HTTP server on every address of the server namespace, its
    // request lines (with the peer's address) in a file.
    void startHttpServer() {
        m_serverLog = m_dir + "/server.log";
        // http.server writes its request lines to stderr, so stderr goes to the log file with line
        // buffering and argv is rewritten to the server's own options.
        m_programs.push_back(std::make_unique<Background>(std::vector<std::string>{
            "ip", "netns", "exec", m_net.server->name(), python3(), "-c",
            "import sys, runpy\n"
            "sys.stderr = open(sys.argv[1], 'a', buffering=1)\n"
            "sys.argv = ['http.server'] + sys.argv[2:]\n"
            "runpy.run_module('http.server', run_name='__main__')\n",
            m_serverLog, "--bind", "0.0.0.0", "--directory", m_dir + "/www", std::to_string(kHttpPort)}));
        ASSERT_TRUE(m_net.serverAccepts({kHttpPort})) << "the HTTP server did not come up";
    }

    // Runs the command inside the client namespace and returns its exit code and output.
    CommandResult inClient(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_net.client->name()});
        return runCommand(argv);
    }

    // Checks that the file arrives whole and unchanged, that exactly one output was made for the
    // connection, and that the server logged expectedPeer as the source of a successful GET.
    void fetchFiftyMebibytes(const std::string& expectedPeer) {
        constexpr size_t kSize = 50 * 1024 * 1024;
        std::filesystem::create_directories(m_dir + "/www");
        writeRandomFile(m_dir + "/www/big.bin", kSize, 48);
        startHttpServer();
        const std::string out = m_dir + "/fetched.bin";
        const auto result =
            inClient({"curl", "-sS", "--max-time", "170", "-o", out,
                      "http://" + m_net.toServer.addrB + ":" + std::to_string(kHttpPort) + "/big.bin"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(std::filesystem::file_size(out), kSize);
        EXPECT_EQ(sha256(out), sha256(m_dir + "/www/big.bin"));
        EXPECT_EQ(m_control->made, 1);
        const std::string log = readFile(m_serverLog);
        EXPECT_NE(log.find(expectedPeer + " - - "), std::string::npos) << log;
        EXPECT_NE(log.find("\"GET /big.bin HTTP/1.1\" 200"), std::string::npos) << log;
    }

    TunnelNetwork m_net;
    std::string m_secondServer;
    std::string m_dir, m_netnsEtc, m_serverLog;
    sc::StoreSettings m_previous;
    boost::shared_ptr<asio::io_context> m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::thread m_loop;
    std::atomic<bool> m_loopDone{false};
    std::shared_ptr<hxproxy::Intermediary> m_hub;
    std::shared_ptr<hxproxy::InputManager> m_input;
    std::shared_ptr<RedirectDataProcess> m_standIn;
    std::shared_ptr<hxproxy::ControlSessionManager> m_sessions;
    std::shared_ptr<RedirectControl> m_control;
    std::vector<std::unique_ptr<Background>> m_programs;
};

TEST_F(RedirectNetnsTest, CurlFetchesFiftyMebibytesThroughTheRedirectAndALocalOutput) {
    startEngine(false, false);
    // The server sees the uplink's own address.
    fetchFiftyMebibytes(m_net.toRelay.addrA);
}

// Through the relay the server sees the relay's address on the server link, and the relay logs a
// single tunnel open.
TEST_F(RedirectNetnsTest, CurlFetchesFiftyMebibytesThroughTheRedirectAndTheRelay) {
    startEngine(false, true);
    fetchFiftyMebibytes(m_net.toServer.addrA);
    EXPECT_EQ(m_net.relay->log().events("tunnel_open").size(), 1u);
}

// One HTTP/1.0 exchange from the client namespace; the server closes first.
bool shortExchange(const std::string& server, std::string& failure) {
    // 20 s send and receive timeouts turn a stalled connection into a reported failure instead of
    // a hang.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kHttpPort);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        failure = std::string("connect: ") + strerror(errno);
        close(fd);
        return false;
    }
    const std::string request = "GET /small.txt HTTP/1.0\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE in the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        failure = "send";
        close(fd);
        return false;
    }
    std::string reply;
    char chunk[2048];
    for (;;) {
        // Reads until end of file (0) or an error; a receive error is recorded but the reply is
        // still checked below.
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (n < 0) failure = std::string("recv: ") + strerror(errno);
            break;
        }
        reply.append(chunk, size_t(n));
    }
    close(fd);
    // Success needs both the status code and the file body; a receive error, if any, is kept in
    // preference to the reply text.
    if (reply.find("200") == std::string::npos || reply.find("small and short") == std::string::npos) {
        if (failure.empty()) failure = "reply: " + reply.substr(0, 80);
        return false;
    }
    return true;
}

TEST_F(RedirectNetnsTest, ShortConnectionsOnAFewPortsToTwoServersAllComplete) {
    // Only 20 local ports (40000 to 40019) for 300 connections, so each port is reused about 300 /
    // 20 = 15 times, alternating between the two servers.
    m_net.client->sysctl("net.ipv4.ip_local_port_range", "40000 40019");
    startEngine(false, false);
    std::filesystem::create_directories(m_dir + "/www");
    std::ofstream(m_dir + "/www/small.txt") << "small and short\n";
    startHttpServer();

    constexpr int kConnections = 300;
    constexpr int kWorkers = 6;
    std::atomic<int> next{0}, completed{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < kWorkers; ++w) {
        // Each worker runs inside the client namespace and takes the next index from the shared
        // counter until all 300 are handed out.
        workers.emplace_back([&] {
            m_net.client->run([&] {
                for (int i = next++; i < kConnections; i = next++) {
                    std::string failure;
                    // Odd indices go to the second server address and even ones to the first.
                    if (shortExchange(i % 2 ? m_secondServer : m_net.toServer.addrB, failure)) {
                        ++completed;
                    } else {
                        std::lock_guard<std::mutex> lock(mutex);
                        failures.push_back(std::to_string(i) + ": " + failure);
                    }
                }
            });
        });
    }
    for (auto& worker : workers) worker.join();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(completed, kConnections)
        << (failures.empty() ? "" : failures.front()) << " (" << failures.size() << " failed)";
    std::printf("300 short connections in %.1f s\n", seconds);
    EXPECT_TRUE(waitFor([&] { return m_standIn->liveSessions() == 0; }, 30s)) << m_standIn->liveSessions();
}

// Also: with no uplink recorded, a local output bound to the machine's
// address leaves by that address's interface instead of re-entering the tun.
TEST_F(RedirectNetnsTest, SniffingFindsTheServerNameOfHttpsAndTheHostOfHttp) {
    // Sniffing on, direct output, no uplink recorded.
    startEngine(true, false, false);
    std::filesystem::create_directories(m_dir + "/www");
    std::ofstream(m_dir + "/www/small.txt") << "small and short\n";
    startHttpServer();
    const std::string port = std::to_string(kHttpPort);
    // --resolve maps the name to the server without DNS, so the name reaches the server only
    // through the request itself.
    const auto plain = inClient({"curl", "-sS", "--max-time", "30", "--resolve",
                                 "plain.example.test:" + port + ":" + m_net.toServer.addrB,
                                 "http://plain.example.test:" + port + "/small.txt"});
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_NE(plain.output.find("small and short"), std::string::npos) << plain.output;
    // The server speaks no TLS: only what the connection saw first counts.
    inClient({"curl", "-sS", "--max-time", "10", "-k", "--resolve",
              "secure.example.test:" + port + ":" + m_net.toServer.addrB,
              "https://secure.example.test:" + port + "/"});
    // The server logs the client's own address: the local output left by that address's interface.
    EXPECT_NE(readFile(m_serverLog).find(m_net.toRelay.addrA + " - - "), std::string::npos);
    const auto sniffed = m_standIn->sniffed();
    ASSERT_EQ(sniffed.size(), 2u);
    // Entries come in connection order: the HTTP Host first, then the TLS server name.
    EXPECT_EQ(sniffed[0], (std::pair<std::string, std::string>{"plain.example.test", "http"}));
    EXPECT_EQ(sniffed[1], (std::pair<std::string, std::string>{"secure.example.test", "tls"}));
}

}  // namespace
}  // namespace hxtest

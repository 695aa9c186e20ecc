// LAN sharing over the VPN (start-document mode 16) across five namespaces:
// the engine client with the sharing bridge, a LAN device behind it,
// hx-vpn-server with its TUN, and a server holding a listed game-server
// address with dnsmasq and a UDP echo. The device's dig and echo datagrams
// go through the bridge listeners, the userspace stack and the VPN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/lwip/lwipStack.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/lanFixture.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/runOnLoop.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace hxproxy {

// What the detection test reads of the manager beyond its interface.
class DelayDetectionManagerProbe {
public:
    // The flows the tunnel's detection point and game detector probe over.
    static std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> tunnelFlows(
        DelayDetectionManager& manager) {
        return {manager.m_tunnel.detectionPointSession, manager.m_tunnel.gameSession};
    }
};

}  // namespace hxproxy

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using hxproxy::socks5Client;
using namespace std::chrono_literals;
namespace sc = hxplatform::sysconfig;

constexpr const char* kGameServer = "203.0.113.10";
constexpr uint16_t kGamePort = 3074;
constexpr const char* kVip = "10.8.0.2";
// The game area's detection point, behind the VPN server.
constexpr const char* kDetectionPoint = "198.51.100.2";

bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// Every datagram goes back to its sender; the senders are kept.
class UdpEcho {
public:
    explicit UdpEcho(const hxtest::NetNamespace& ns) : m_socket(m_io) {
        ns.run([&] {
            m_socket.open(udp::v4());
            m_socket.bind(udp::endpoint(make_address(kGameServer), kGamePort));
        });
        timeval limit{0, 200000};
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        m_thread = std::thread([this] { run(); });
    }
    ~UdpEcho() {
        m_stop = true;
        m_thread.join();
    }
    std::vector<std::string> senders() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_senders;
    }

private:
    void run() {
        // Plain calls: the receive time-out lets the loop see the stop.
        char data[65536];
        const int fd = m_socket.native_handle();
        while (!m_stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;
            (void)::sendto(fd, data, size_t(n), 0, reinterpret_cast<const sockaddr*>(&from), length);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_senders.push_back(text);
        }
    }

    boost::asio::io_context m_io;
    udp::socket m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_senders;
    std::thread m_thread;
};

// The engine's log lines, for a failing test to show its own.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
};
LogLines& logLines() {
    static LogLines log;
    return log;
}

class VpnHotspotNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        if (!installed("/usr/bin/dig") || !installed("/usr/sbin/dnsmasq"))
            GTEST_SKIP() << "dig or dnsmasq missing";
        client = &addNamespace();
        lan = &addNamespace();
        vpnNs = &addNamespace();
        server = &addNamespace();
        clientLink = link(*client, *vpnNs);
        serverLink = link(*vpnNs, *server);
        hxtest::makeLan(*client, *lan, {kGameServer});

        startVpn();
        vpnNs->exec({"ip", "route", "add", std::string(kGameServer) + "/32", "via", serverLink.addrB});
        server->exec({"ip", "addr", "add", std::string(kGameServer) + "/32", "dev", "lo"});
        server->exec({"ip", "route", "add", "10.8.0.0/24", "via", serverLink.addrA});
        dnsmasq = std::make_unique<hxtest::Background>(std::vector<std::string>{
            "ip", "netns", "exec", server->name(), "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
            "--no-hosts", "--bind-interfaces", std::string("--listen-address=") + kGameServer,
            "--pid-file=", "--address=/game.test/10.9.9.9"});
        echo = std::make_unique<UdpEcho>(*server);

        char pattern[] = "/tmp/hx_vpn_hotspot.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_TRUE(sc::writeFileAtomically(dir + "/resolv.conf", "nameserver 192.0.2.1\n", 0644));
        previous = sc::currentSettings();
        configured = true;
        sc::configure({dir + "/state", dir + "/resolv.conf"});
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(dir);
        hxproxy::ClientConfigure::instance()->reset();
    }

    void TearDown() override {
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(logLines().mutex);
            const auto& lines = logLines().lines;
            for (size_t i = firstLine; i < lines.size(); ++i) std::cout << lines[i] << "\n";
            if (vpn) std::cout << "[ vpn server ]\n" << vpn->output() << std::endl;
        }
        if (engine.joinable()) {
            engineClient->stop();
            engine.join();
        }
        if (device >= 0) ::close(device);
        engineClient.reset();
        echo.reset();
        dnsmasq.reset();
        vpn.reset();
        if (configured) sc::configure(previous);
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->reset();
        NetnsTest::TearDown();
    }

    // The start document of mode 16: the VPN server as the node, the game
    // server listed for the sharing listeners, the tun at its defaults.
    std::string document() {
        std::string text = hxtest::clientStartDocument(7, 16);
        replaceOnce(text, R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0",)", "");
        replaceOnce(text, R"("hxproxy_game_config": {})", R"("hxproxy_game_config": {"log_level": "DEBUG"})");
        // The VPN socket binds to the local address.
        replaceOnce(text, R"("localaddress": "192.168.1.5")",
                    R"("localaddress": ")" + clientLink.addrA + "\"");
        replaceOnce(text, R"("server": {"address": "192.0.2.10", "port": 443})",
                    // 2082: the first port modes 2 and 16 try.
                    R"("server": {"address": ")" + clientLink.addrB + R"(", "port": )" +
                        std::to_string(vpn->port("udp")) + "}");
        replaceOnce(text, R"("server_ip": {"203.0.113.5": "game"}, "server_port": {"game": [3074]})",
                    R"("server_ip": {"203.0.113.10": "game"}, "server_port": {"game": [3074, 53]})");
        if (detection)
            text.insert(1, std::string(R"("delay_detection": {"enable": true, "gamename": "g",
                "area": [{"tag": "hk", "detection_ip": [")") +
                               kDetectionPoint + R"("]}]},)");
        return text;
    }

    // hx-vpn-server with its TUN forwarding to the server.
    void startVpn() {
        vpn = std::make_unique<hxtest::RelayProcess>(
            HX_VPN_SERVER_PATH, vpnNs->name(),
            std::vector<std::string>{"--listen", clientLink.addrB + ":2082", "--tun", "hxvpn0", "--user",
                                     "alice:s3cret-pass", "--vip", kVip, "--vgw", "10.8.0.1"});
        vpnNs->exec({"ip", "addr", "add", "10.8.0.1/24", "dev", "hxvpn0"});
        vpnNs->exec({"ip", "link", "set", "hxvpn0", "up"});
        vpnNs->sysctl("net.ipv4.ip_forward", "1");
    }

    // Starts the engine client in the client namespace and waits for the
    // VPN's login, the tun's report and the LAN side's listeners.
    void startEngine() {
        engineClient = std::make_shared<socks5Client>(recorder.callback());
        // The log facility keeps the first callback it was given.
        engineClient->initial([](const std::string& line) {
            std::lock_guard<std::mutex> lock(logLines().mutex);
            logLines().lines.push_back(line);
        });
        {
            std::lock_guard<std::mutex> lock(logLines().mutex);
            firstLine = logLines().lines.size();
        }
        engineClient->setDohHost("localhost");
        engineClient->setManagementSocketPath(dir + "/management.sock");
        startText = document();
        ASSERT_FALSE(HasFailure());
        finished = startResult.get_future();
        engine = std::thread([this] {
            hxtest::NetNamespace::Enter inside(*client);
            startResult.set_value(engineClient->start(startText, nullptr, nullptr));
        });
        ASSERT_TRUE(recorder.waitFor("CONNECTED", 1, 60s));
        EXPECT_TRUE(vpn->log().waitFor("login", {{"user", "alice"}, {"accepted", true}}));
        hxtest::waitOnLoop(
            *engineClient->getIoContext(),
            [&] {
                manager = std::dynamic_pointer_cast<hxproxy::HotspotManager>(
                    engineClient->getDataProcessDelegator());
                return manager && manager->startCount() > 0 && manager->udpListenerCount() >= 2;
            },
            10s);
        ASSERT_TRUE(manager);

        onLoop([&] {
            EXPECT_EQ(manager->getModeType(), 16u);
            EXPECT_EQ(manager->udpListenerCount(), 2u);
            EXPECT_TRUE(hxproxy::LwipStack::instance()->isInitialized());
        });
    }

    void stopEngine() {
        engineClient->stop();
        ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
        engine.join();
        EXPECT_TRUE(finished.get());
        EXPECT_TRUE(manager->isDeInitialized());
        EXPECT_FALSE(hxproxy::LwipStack::instance()->isInitialized());
    }

    void onLoop(const std::function<void()>& fn) { hxtest::runOnLoop(*engineClient->getIoContext(), fn); }

    // The device's socket in the lan namespace, with a receive time-out.
    void openDevice() {
        lan->run([&] { device = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        ASSERT_GE(device, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(40000);
        inet_pton(AF_INET, hxtest::LanNetwork::kDeviceAddress, &local.sin_addr);
        ASSERT_EQ(::bind(device, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        timeval limit{3, 0};
        setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    // Sends `count` datagrams to the game server one after the other; how
    // many came back whole from the address they went to. The last one
    // carries `lastSize` bytes when given.
    int echoRound(int count, size_t lastSize = 0) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(kGamePort);
        inet_pton(AF_INET, kGameServer, &target.sin_addr);
        int echoed = 0;
        for (int i = 0; i < count; ++i) {
            std::string payload = "echo " + std::to_string(i);
            if (i == count - 1 && lastSize) payload.resize(lastSize, 'x');
            if (::sendto(device, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target),
                         sizeof target) != ssize_t(payload.size()))
                continue;
            char data[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // A datagram lost on the way is one of a UDP flow's chances.
            const ssize_t n =
                ::recvfrom(device, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;
            EXPECT_EQ(from.sin_addr.s_addr, target.sin_addr.s_addr);
            EXPECT_EQ(from.sin_port, target.sin_port);
            echoed += std::string(data, size_t(n)) == payload;
        }
        return echoed;
    }

    hxtest::CommandResult inLan(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", lan->name()});
        return hxtest::runCommand(argv);
    }

    hxtest::NetNamespace* client = nullptr;
    hxtest::NetNamespace* lan = nullptr;
    hxtest::NetNamespace* vpnNs = nullptr;
    hxtest::NetNamespace* server = nullptr;
    hxtest::VethPair clientLink, serverLink;
    std::unique_ptr<hxtest::RelayProcess> vpn;
    std::unique_ptr<hxtest::Background> dnsmasq;
    std::unique_ptr<UdpEcho> echo;
    std::string dir;
    sc::StoreSettings previous;
    bool configured = false;
    hxtest::EventRecorder recorder;
    std::shared_ptr<socks5Client> engineClient;
    std::string startText;
    std::promise<bool> startResult;
    std::future<bool> finished;
    std::thread engine;
    std::shared_ptr<hxproxy::HotspotManager> manager;
    int device = -1;
    size_t firstLine = 0;
    bool detection = false;  // the document asks for delay detection
};

TEST_F(VpnHotspotNetnsTest, LanDigAndEchoReachTheServerThroughTheVpn) {
    startEngine();
    ASSERT_FALSE(HasFatalFailure());

    // The device asks the listed address for a name.
    std::string answer;
    for (int attempt = 0; attempt < 10 && answer.find("10.9.9.9") == std::string::npos; ++attempt) {
        answer = inLan({"dig", std::string("@") + kGameServer, "+time=2", "+tries=1", "+short", "game.test"})
                     .output;
        if (answer.find("10.9.9.9") == std::string::npos) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(answer.find("10.9.9.9"), std::string::npos) << answer;

    // An echo flow, its last datagram large enough to cross the VPN in two
    // pieces each way.
    openDevice();
    EXPECT_GE(echoRound(50, 1472), 45);

    // The server saw the VPN's address: the flow crossed the VPN.
    const auto senders = echo->senders();
    ASSERT_FALSE(senders.empty());
    for (const auto& sender : senders) EXPECT_EQ(sender, kVip);
    EXPECT_TRUE(vpn->log().waitFor("packet-in", {{"dst", kGameServer}, {"src", kVip}}));
    EXPECT_TRUE(vpn->log().waitFor("packet-in", {{"bytes", 1500}, {"pieces", 2}}));
    EXPECT_TRUE(vpn->log().waitFor("packet-out", {{"bytes", 1500}, {"pieces", 2}}));
    stopEngine();
}

// Delay detection rides the VPN's control object, which has no relay login
// to follow: the detection point's and the game server's probes through it
// keep one flow each for ten intervals, answered from behind the server.
TEST_F(VpnHotspotNetnsTest, DetectionProbesThroughTheVpnKeepTheirFlows) {
    vpnNs->exec({"ip", "route", "add", std::string(kDetectionPoint) + "/32", "via", serverLink.addrB});
    server->exec({"ip", "addr", "add", std::string(kDetectionPoint) + "/32", "dev", "lo"});
    detection = true;
    startEngine();
    ASSERT_FALSE(HasFatalFailure());
    auto* delay = hxproxy::DelayDetectionManager::instance();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!delay->isReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(delay->isReady());
    auto game = std::make_shared<hxproxy::EndPointAdapter>(make_address(kGameServer).to_v4(), kGamePort, 17,
                                                           "hk", false, false);
    game->m_processName = "game.exe";
    onLoop([&] {
        delay->setDetecting(true);
        delay->detectGameServer("hk", game);
    });
    for (int i = 0; i < 200 && delay->isDetecting(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(delay->isDetecting());

    // Ten intervals of 1.5 s, looked at ten times an interval.
    std::set<std::shared_ptr<hxproxy::Session>> pointFlows, gameFlows;
    for (int i = 0; i < 150; ++i) {
        onLoop([&] {
            const auto [point, gameFlow] = hxproxy::DelayDetectionManagerProbe::tunnelFlows(*delay);
            if (point) pointFlows.insert(point);
            if (gameFlow) gameFlows.insert(gameFlow);
        });
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(pointFlows.size(), 1u);
    EXPECT_EQ(gameFlows.size(), 1u);
    std::string current;
    onLoop([&] { current = *delay->getCurrentDelay(); });
    const auto figures = nlohmann::json::parse(current);
    const auto recent = [&](const char* key) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return figures.contains(key) && figures[key]["ts"].get<int64_t>() > now - 3000;
    };
    EXPECT_TRUE(recent("dp")) << current;
    EXPECT_TRUE(recent("game_server")) << current;
    EXPECT_EQ(figures["dp"].value("ip", ""), kDetectionPoint) << current;
    EXPECT_TRUE(vpn->log().waitFor("packet-in", {{"dst", kDetectionPoint}, {"src", kVip}}));
    stopEngine();
}

// The server restarts under a running LAN flow: the engine stays up, signs
// in again once the silence is noticed, and the same flow carries on.
TEST_F(VpnHotspotNetnsTest, TheLanFlowCarriesOnAfterAServerRestart) {
    startEngine();
    ASSERT_FALSE(HasFatalFailure());
    openDevice();
    ASSERT_GE(echoRound(5), 4);

    vpn.reset();
    startVpn();
    // Keep-alives at 8 s of silence, a reconnect at 15 s, then one port of
    // the node every 3 s until the server's comes round again.
    EXPECT_TRUE(vpn->log().waitFor("login", {{"user", "alice"}, {"accepted", true}}, 60s));
    int echoed = 0;
    for (int round = 0; round < 10 && echoed == 0; ++round) echoed = echoRound(3);
    EXPECT_GT(echoed, 0);
    EXPECT_GE(echoRound(10), 9);
    onLoop([&] {
        EXPECT_EQ(manager->sessionCount(), 1u);
        EXPECT_TRUE(hxproxy::LwipStack::instance()->isInitialized());
    });
    EXPECT_TRUE(recorder.named("DISCONNECTED").empty());
    stopEngine();
}

}  // namespace

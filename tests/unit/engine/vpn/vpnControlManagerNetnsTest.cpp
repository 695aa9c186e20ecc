// The VPN control manager's connection in manual time against hx-vpn-server
// in a namespace of its own: a silent server, one holding another key, a
// server that falls silent, one that answers keep-alives, forced logouts and
// refusals, a server restart and a reconnect whose connect fails. Each tick
// is moved on by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <set>
#include <thread>

#include "engine/common/asioTimer.h"
#include "engine/vpn/vpnAction.h"
#include "engine/vpn/vpnControlManager.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/unit/engine/vpn/vpnManagerSupport.h"

namespace {

using hxproxy::VpnControlManager;
using namespace hxtest::vpn;
namespace wire = hxproxy::vpnwire;

constexpr uint32_t kGame = 7;

class VpnManagerManualTimeTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        loadStartDocument();
        ns = &addNamespace();
        ns->exec({"ip", "link", "set", "lo", "up"});
        startServer("127.0.0.1:0");
        port = vpn->port("udp");
        inside.emplace(*ns);
        hxproxy::AsioClock::setManual(true);
    }

    void TearDown() override {
        if (manager) manager->stop();
        manager.reset();
        pumpFor(*io, std::chrono::milliseconds(20));
        hxproxy::AsioClock::setManual(false);
        inside.reset();
        vpn.reset();
        NetnsTest::TearDown();
    }

    void startServer(const std::string& listen, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--listen", listen, "--user", "alice:s3cret-pass", "--key", "77"};
        args.insert(args.end(), extra.begin(), extra.end());
        vpn = std::make_unique<hxtest::RelayProcess>(HX_VPN_SERVER_PATH, ns->name(), args);
    }

    void start(const hxproxy::NodeVO::PortSet& ports) {
        manager = std::make_shared<VpnControlManager>(&delegator, io, 1, kGame);
        manager->setIntermediary(intermediary);
        manager->start(node("127.0.0.1", ports));
    }

    void startConnected() {
        start({port});
        ASSERT_TRUE(pumpUntil(*io, [&] { return manager->isConnected(); })) << "no login";
    }

    // One 3-second tick of the manager.
    void tick() {
        const uint64_t before = manager->counters().ticks;
        hxproxy::AsioClock::advance(hxproxy::TimeType(VpnControlManager::kTickTicks));
        ASSERT_TRUE(pumpUntil(*io, [&] { return manager->counters().ticks == before + 1; }));
    }

    // Pumps the loop until the server logged `n` events of that name.
    bool serverLogged(const std::string& name, size_t n) {
        return pumpUntil(*io, [&] { return vpn->log().events(name).size() >= n; });
    }

    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io->get_executor()};
    RecordingDelegator delegator;
    std::shared_ptr<RecordingIntermediary> intermediary = std::make_shared<RecordingIntermediary>();
    std::shared_ptr<VpnControlManager> manager;
    hxtest::NetNamespace* ns = nullptr;
    std::unique_ptr<hxtest::RelayProcess> vpn;
    std::optional<hxtest::NetNamespace::Enter> inside;
    uint16_t port = 0;
};

TEST_F(VpnManagerManualTimeTest, SilentServerGetsANewLoginEveryTickOnTheNextPortThenTimeouts) {
    vpn->command({{"command", "silent"}});
    // A second server port that nobody answers on.
    const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(other, reinterpret_cast<sockaddr*>(&local), &length);
    const uint16_t otherPort = ntohs(local.sin_port);

    start({port, otherPort});
    std::vector<uint16_t> ports{manager->serverPort()};
    for (int i = 1; i <= 20; ++i) {
        tick();
        EXPECT_EQ(manager->state(), VpnControlManager::kLoginSent) << "tick " << i;
        ports.push_back(manager->serverPort());
        EXPECT_EQ(delegator.countEvents("CONNECTING_TIMEOUT"), 0u) << "tick " << i;
    }
    for (size_t i = 1; i < ports.size(); ++i) EXPECT_NE(ports[i], ports[i - 1]);
    // 60000 ms of silence so far; the next tick passes 60001.
    tick();
    ASSERT_EQ(delegator.countEvents("CONNECTING_TIMEOUT"), 1u);
    EXPECT_EQ(delegator.events.back().code, 202012u);
    EXPECT_EQ(delegator.events.back().gameId, int32_t(kGame));
    tick();
    EXPECT_EQ(delegator.countEvents("CONNECTING_TIMEOUT"), 2u);

    // Every other login, each from a new socket, reached the second port.
    size_t logins = 0;
    std::set<uint16_t> sources;
    uint8_t buffer[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(other, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) break;
        if (n >= 24 && buffer[0] == wire::kControlPackage && buffer[8] == wire::kLoginRequest) {
            ++logins;
            sources.insert(ntohs(from.sin_port));
        }
    }
    close(other);
    EXPECT_GE(logins, 11u);
    EXPECT_EQ(sources.size(), logins);
    EXPECT_TRUE(delegator.connected.empty());
}

TEST_F(VpnManagerManualTimeTest, AServerHoldingAnotherControlKeyRefusesEveryLogin) {
    vpn.reset();
    startServer("127.0.0.1:" + std::to_string(port), {"--control-key", "00112233445566778899aabbccddeeff"});
    start({port});
    ASSERT_TRUE(serverLogged("malformed", 1));
    EXPECT_EQ(vpn->log().events("malformed").front().value("reason", ""), "check word");
    tick();
    ASSERT_TRUE(serverLogged("malformed", 2)) << "the next tick's login is refused as well";
    EXPECT_TRUE(vpn->log().events("login").empty());
    EXPECT_FALSE(manager->isConnected());
    EXPECT_TRUE(delegator.connected.empty());
}

TEST_F(VpnManagerManualTimeTest, AConnectedServerFallingSilentGetsTwoKeepAlivesThenAReconnect) {
    startConnected();
    vpn->command({{"command", "silent"}});
    const size_t expected[] = {1, 2, 4, 6};  // datagrams the server ignored after each tick
    for (size_t i = 0; i < 4; ++i) {
        tick();
        ASSERT_TRUE(serverLogged("ignored", expected[i])) << "tick " << i + 1;
        EXPECT_EQ(manager->state(), VpnControlManager::kConnected);
    }
    pumpFor(*io, std::chrono::milliseconds(50));
    EXPECT_EQ(vpn->log().events("ignored").size(), 6u);
    tick();  // 15000 ms: a keep-alive, then a new socket and login
    EXPECT_EQ(manager->state(), VpnControlManager::kLoginSent);
    ASSERT_TRUE(serverLogged("ignored", 8));

    // Answered again, the reconnect's login reports the connection anew.
    vpn->command({{"command", "silent"}, {"on", false}});
    tick();
    ASSERT_TRUE(pumpUntil(*io, [&] { return manager->isConnected(); }));
    EXPECT_EQ(delegator.connected.size(), 2u);
}

TEST_F(VpnManagerManualTimeTest, AnsweredKeepAlivesKeepItConnectedAndServerKeepAlivesAreAnswered) {
    startConnected();
    for (size_t i = 1; i <= 10; ++i) {
        tick();
        ASSERT_TRUE(serverLogged("keepalive", i));
        pumpFor(*io, std::chrono::milliseconds(10));
        EXPECT_EQ(manager->state(), VpnControlManager::kConnected);
    }
    EXPECT_EQ(vpn->log().events("login").size(), 1u);
    EXPECT_EQ(delegator.connected.size(), 1u);
    EXPECT_EQ(delegator.countEvents("CONNECTED_TIMEOUT"), 0u);

    vpn->command({{"command", "keepalive"}});
    EXPECT_TRUE(serverLogged("keepalive-reply", 1));
}

TEST_F(VpnManagerManualTimeTest, ForcedOfflineAndRefusedLoginsAreReportedWithTheirCodes) {
    startConnected();
    vpn->command({{"command", "force-offline"}});
    ASSERT_TRUE(pumpUntil(*io, [&] { return delegator.countEvents("FORCE_OFFLINE") == 1; }));
    EXPECT_EQ(delegator.events.back().code, 303010u);
    EXPECT_EQ(delegator.events.back().gameId, -1);
    EXPECT_EQ(manager->state(), VpnControlManager::kStopped);

    vpn->command({{"command", "refuse"}, {"status", 3}, {"error_code", 5}});
    manager->setIs4G(false);  // reconnects at once
    ASSERT_TRUE(pumpUntil(*io, [&] { return delegator.countEvents("AUTH_FAILED") == 1; }));
    EXPECT_EQ(delegator.events.back().code, 200005u);
    EXPECT_EQ(delegator.events.back().gameId, -1);
    EXPECT_EQ(manager->state(), VpnControlManager::kStopped);

    // Refused, the manager still tries again once the silence reaches 15 s.
    vpn->command({{"command", "refuse"}, {"on", false}});
    for (int i = 0; i < 5 && !manager->isConnected(); ++i) {
        tick();
        pumpUntil(
            *io, [&] { return manager->isConnected(); }, std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(manager->isConnected());
}

TEST_F(VpnManagerManualTimeTest, AServerRestartLeavesItRunningAndItLogsInAgain) {
    startConnected();
    vpn.reset();
    // Keep-alives now meet a closed port; the errors that come back do not
    // end reception.
    tick();
    tick();
    pumpFor(*io, std::chrono::milliseconds(100));
    EXPECT_GE(manager->counters().receiveErrors + manager->counters().sendFailed, 1u);
    startServer("127.0.0.1:" + std::to_string(port));
    // Ticks until a login goes out, and none after it: each tick of a login
    // still unanswered sends another, and a loaded server answers late.
    for (int i = 0; i < 6 && vpn->log().events("login").empty(); ++i) {
        tick();
        pumpUntil(
            *io, [&] { return !vpn->log().events("login").empty(); }, std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(pumpUntil(*io, [&] { return delegator.connected.size() == 2; }));
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(vpn->log().events("login").size(), 1u);
}

TEST_F(VpnManagerManualTimeTest, AReconnectWhoseConnectFailsIsRetriedByTheNextTick) {
    startConnected();
    // Without its address the loopback has no route: connect fails.
    ns->exec({"ip", "addr", "flush", "dev", "lo"});
    EXPECT_NO_THROW(manager->setIs4G(true));
    EXPECT_EQ(manager->state(), VpnControlManager::kReconnecting);
    EXPECT_EQ(manager->counters().reconnectFailures, 1u);
    EXPECT_EQ(manager->serverPort(), 0u);
    tick();  // still down: fails again, the loop goes on
    EXPECT_EQ(manager->counters().reconnectFailures, 2u);

    ns->exec({"ip", "addr", "add", "127.0.0.1/8", "dev", "lo"});
    tick();
    ASSERT_TRUE(pumpUntil(*io, [&] { return manager->isConnected(); }));
    EXPECT_EQ(delegator.connected.size(), 2u);
}

}  // namespace

// hx-relay killed while the helper accelerates, and started again: the
// application is shown the outage, the new relay is not flooded with tunnel
// sessions of the login it never saw, and traffic goes through the relay
// again once the session has signed in afresh; the game's flows that kept
// sending all along, on every datagram carrier, answer again at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/e2e/steadyFlow.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Restart-51c2";
constexpr const char* kUser = "alice&3&7&SN-0001";

// Once the loss is known, the next keep-alive tick (at most 15 s on) signs
// in again, and a reconnect has 7 ticks of 5 s before it counts as failed.
// A sign-in takes about a second: the reconnect's span is the margin of a
// loaded machine.
constexpr auto kRecoveryBound = 15s + 35s;
// A game's flow that keeps sending answers again this soon after the new
// sign-in: its next datagram opens a flow under the new login.
constexpr auto kBackAfterSignIn = 5s;
constexpr auto kUdpPeriod = 100ms;
constexpr auto kPingPeriod = 200ms;

class RelayRestart : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        stateBefore = topology->clientState();
    }
    void TearDown() override {
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << hxtest::logTail(helper->log(), 300);
        if (HasFailure() && relay) std::cout << "[ relay ]\n" << hxtest::E2eTopology::relayReport(*relay);
        helper.reset();
        relay.reset();
        topology.reset();
    }

    void startRelay() {
        std::vector<std::string> args = hxtest::E2eTopology::relayArguments(kUser, kPassword);
        // Each flag of relayExtra replaces the topology's value, or is added.
        for (size_t i = 0; i + 1 < relayExtra.size(); i += 2) {
            auto it = std::find(args.begin(), args.end(), relayExtra[i]);
            if (it != args.end() && relayExtra[i] != "--tcp" && relayExtra[i] != "--tls") {
                *(it + 1) = relayExtra[i + 1];
            } else {
                args.insert(args.end(), {relayExtra[i], relayExtra[i + 1]});
            }
        }
        relay = std::make_unique<hxtest::RelayProcess>(HX_RELAY_PATH, topology->relay().name(), args);
    }

    void startHelperAndConnect() {
        helper = hxtest::HelperProcess::in(*topology, HX_HELPER_PATH);
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
        json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
        acc["customProfile"]["hxproxy_game_config"].update(gameConfig);
        const json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        ASSERT_EQ(helper->connect(acc, cn2, error), "CONNECTED") << error << helper->log();
    }

    // The relay's datagram flows travel over TLS to its port 443: the relay
    // announces no other UDP data port, and the helper, which trusts the
    // system's bundle, finds the run's authority there (ip netns exec
    // mounts the client namespace's /etc/netns/NAME/ssl over /etc/ssl).
    void carryDatagramsOverTls() {
        const auto& cert = hxtest::TestCertificates::perRun().server(Addr::relay, "zeta.example");
        relayExtra = {"--tls", std::string(Addr::relay) + ":443", "--cert", cert.certFile, "--key", cert.keyFile,
                      "--ack-udp-ports", "443"};
        const auto ssl = std::filesystem::path(topology->clientResolvConf()).parent_path() / "ssl";
        std::filesystem::create_directories(ssl / "certs");
        std::filesystem::copy_file(hxtest::TestCertificates::perRun().caFile(), ssl / "certs" / "ca-certificates.crt",
                                   std::filesystem::copy_options::overwrite_existing);
        // The library's own settings live there too.
        std::error_code absent;
        std::filesystem::copy_file("/etc/ssl/openssl.cnf", ssl / "openssl.cnf", absent);
    }

    // Kills the relay and starts it again; the time it was back.
    std::chrono::steady_clock::time_point restartRelay() {
        EXPECT_EQ(::kill(relay->pid(), SIGKILL), 0);
        relay.reset();
        startRelay();
        return std::chrono::steady_clock::now();
    }

    // Waits for the helper's notice of the outage and then for the one that
    // the run is connected again, the new sign-in; when it was seen.
    std::optional<std::chrono::steady_clock::time_point> waitForNewSignIn(size_t from) {
        const auto deadline = std::chrono::steady_clock::now() + 2 * kRecoveryBound;
        bool lost = false;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto statuses = helper->statuses();
            for (size_t i = from; i < statuses.size(); ++i) {
                const std::string name = statuses[i].value("eventName", "");
                if (name == "NETWOR_CORRUPT") lost = true;
                if (lost && name == "CONNECTED") return std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // The game's flows meet the outage: each answers before it, keeps
    // sending through it, and answers again within `kBackAfterSignIn` of the
    // helper's new sign-in, no answer twice or damaged.
    void flowsComeBackAfterTheRestart(const std::vector<hxtest::SteadyFlow*>& flows) {
        for (auto* flow : flows) {
            ASSERT_TRUE(flow->waitAnswerSince(std::chrono::steady_clock::now() - 1h, 30s))
                << flow->describe() << "\n"
                << hxtest::logTail(helper->log(), 200);
        }
        const size_t seen = helper->statuses().size();
        const auto restarted = restartRelay();
        const auto signedIn = waitForNewSignIn(seen);
        ASSERT_TRUE(signedIn) << "no new sign-in";
        const hxtest::ServerPackets atSignIn = topology->serverPackets();
        for (auto* flow : flows) {
            // Back through the relay: the server sees the flow from the
            // relay again (while the relay was gone a UDP flow may have
            // gone the direct way), and an answer follows.
            const int protocol = flow->kind() == hxtest::SteadyFlow::Kind::udp ? 17 : 1;
            std::optional<std::chrono::steady_clock::time_point> relayed;
            while (!relayed && std::chrono::steady_clock::now() - *signedIn < kBackAfterSignIn + 30s) {
                if (topology->serverPackets().since(atSignIn).from(Addr::relay, flow->address(), protocol,
                                                                   flow->port()) > 0)
                    relayed = std::chrono::steady_clock::now();
                else
                    std::this_thread::sleep_for(100ms);
            }
            const auto back =
                relayed ? flow->waitAnswerSince(std::max(*relayed - 200ms, *signedIn), 10s) : std::nullopt;
            std::cout << "[ relay restart ] " << flow->describe() << "; signed in again "
                      << std::chrono::duration<double>(*signedIn - restarted).count() << " s after the restart";
            if (back) {
                std::cout << ", answered through the relay again "
                          << std::chrono::duration<double>(*back - *signedIn).count() << " s after the sign-in";
            }
            std::cout << std::endl;
            ASSERT_TRUE(back) << flow->describe() << " never answered through the relay again";
            EXPECT_LE(*back - *signedIn, kBackAfterSignIn) << flow->describe();
        }
        // Still answering a while later, through the relay: a flow that went
        // the direct way while the relay was gone came back to it.
        std::this_thread::sleep_for(1s);
        const hxtest::ServerPackets before = topology->serverPackets();
        const auto later = std::chrono::steady_clock::now();
        for (auto* flow : flows) EXPECT_TRUE(flow->waitAnswerSince(later + 1s, 10s)) << flow->describe();
        const hxtest::ServerPackets window = topology->serverPackets().since(before);
        for (auto* flow : flows) {
            const int protocol = flow->kind() == hxtest::SteadyFlow::Kind::udp ? 17 : 1;
            EXPECT_EQ(window.sourcesOf(flow->address(), protocol, flow->port()),
                      std::set<std::string>{Addr::relay})
                << flow->describe() << "\n"
                << window.describe();
            EXPECT_EQ(flow->duplicates(), 0u) << flow->describe();
            EXPECT_EQ(flow->damaged(), 0u) << flow->describe();
        }
    }

    // The page fetched through the relay: the server saw the relay's address.
    bool fetchedThroughRelay() const {
        auto r =
            hxtest::runCommand({"ip", "netns", "exec", topology->client().name(), "curl", "-sS", "--fail",
                                "-m", "5", std::string("http://") + Addr::tunnelServer + "/tunnel.txt"});
        return r.exitCode == 0 && r.output == hxtest::E2eTopology::fileText("tunnel.txt") &&
               topology->httpClientOf("/tunnel.txt") == Addr::relay;
    }

    // Tunnel sessions the relay refused for a token it does not know.
    size_t refusedSessions() const {
        size_t n = 0;
        for (const auto& e : relay->log().events("malformed")) n += e.value("reason", "") == "unknown token";
        for (const auto& e : relay->log().events("udp_session"))
            n += e.value("reason", "") == "unknown token";
        return n;
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore;
    std::vector<std::string> relayExtra;
    json gameConfig = json::object();
};

TEST_F(RelayRestart, TheOutageIsShownTheNewRelayIsNotFloodedAndTrafficComesBack) {
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startHelperAndConnect());
    ASSERT_TRUE(fetchedThroughRelay());
    const size_t connectedAt = helper->statuses().size();

    ASSERT_EQ(::kill(relay->pid(), SIGKILL), 0);
    relay.reset();
    startRelay();
    const auto restarted = std::chrono::steady_clock::now();

    // The programs go on asking, once a second, as a person would.
    bool back = false;
    size_t attempts = 0;
    while (!back && std::chrono::steady_clock::now() - restarted < 2 * kRecoveryBound) {
        ++attempts;
        back = fetchedThroughRelay();
        if (!back) std::this_thread::sleep_for(1s);
    }
    const auto recovery = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted);
    std::cout << "[ relay restart ] traffic through the relay again " << recovery.count()
              << " s after the restart (" << attempts << " fetches); the relay refused " << refusedSessions()
              << " tunnel sessions of the lost login" << std::endl;
    ASSERT_TRUE(back) << "never through the relay again";
    EXPECT_LE(recovery, kRecoveryBound);
    EXPECT_LE(refusedSessions(), 6u) << "the engine backs off once the relay refuses its sessions";
    EXPECT_TRUE(relay->log().waitFor("auth", {{"result", "success"}, {"user", kUser}}, 1s))
        << "signed in afresh with the new relay";

    // Shown to the application: the outage, which stopped nothing, then the
    // run connected again.
    const std::vector<json> statuses = helper->statuses();
    std::vector<json> after(statuses.begin() + long(connectedAt), statuses.end());
    auto lost = std::find_if(after.begin(), after.end(),
                             [](const json& s) { return s.value("eventName", "") == "NETWOR_CORRUPT"; });
    ASSERT_NE(lost, after.end()) << json(after).dump();
    EXPECT_EQ(lost->value("status", 0), 2) << lost->dump();
    EXPECT_EQ(lost->value("code", 0), 202007) << lost->dump();
    EXPECT_EQ(lost->value("message", ""), "keep alive time out") << lost->dump();
    ASSERT_EQ(helper->waitForEvent({"CONNECTED"}, 10s, connectedAt + size_t(lost - after.begin()) + 1),
              "CONNECTED");
    EXPECT_EQ(helper->statuses().back().value("status", 0), 1) << helper->statuses().back().dump();
    for (const auto& s : helper->statuses())
        EXPECT_NE(s.value("eventName", ""), "IDLE") << "the run was never stopped: " << s.dump();

    std::string error;
    const size_t seen = helper->statuses().size();
    ASSERT_TRUE(helper->disconnect(error)) << error;
    EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE")
        << helper->log();
    EXPECT_EQ(topology->clientState(), stateBefore) << "addresses, routes and resolv.conf restored";
}

TEST_F(RelayRestart, UdpAndPingFlowsOfTheDataPortAnswerAgainSoonAfterTheNewSignIn) {
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startHelperAndConnect());
    hxtest::SteadyFlow udp(topology->client(), hxtest::SteadyFlow::Kind::udp, Addr::tunnelServer,
                           uint16_t(Addr::udpEchoPort), kUdpPeriod);
    hxtest::SteadyFlow ping(topology->client(), hxtest::SteadyFlow::Kind::icmp, Addr::tunnelServer, 0,
                            kPingPeriod);
    ASSERT_NO_FATAL_FAILURE(flowsComeBackAfterTheRestart({&udp, &ping}));
}

TEST_F(RelayRestart, AKcpFlowOfTheDataPortAnswersAgainSoonAfterTheNewSignIn) {
    gameConfig = {{"enableKcp", true}, {"kcpDupRulers", {{"fixedDup", 1}}}};
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startHelperAndConnect());
    hxtest::SteadyFlow udp(topology->client(), hxtest::SteadyFlow::Kind::udp, Addr::tunnelServer,
                           uint16_t(Addr::udpEchoPort), kUdpPeriod);
    ASSERT_NO_FATAL_FAILURE(flowsComeBackAfterTheRestart({&udp}));
    size_t kcpFlows = 0;
    for (const auto& e : relay->log().events("udp_session")) kcpFlows += e.value("kcp", false);
    EXPECT_GT(kcpFlows, 0u) << "the flow took the KCP form";
}

TEST_F(RelayRestart, UdpAndPingFlowsOverTlsAnswerAgainSoonAfterTheNewSignIn) {
    carryDatagramsOverTls();
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startHelperAndConnect());
    hxtest::SteadyFlow udp(topology->client(), hxtest::SteadyFlow::Kind::udp, Addr::tunnelServer,
                           uint16_t(Addr::udpEchoPort), kUdpPeriod);
    hxtest::SteadyFlow ping(topology->client(), hxtest::SteadyFlow::Kind::icmp, Addr::tunnelServer, 0,
                            kPingPeriod);
    ASSERT_NO_FATAL_FAILURE(flowsComeBackAfterTheRestart({&udp, &ping}));
    std::set<std::string> carriers;
    for (const auto& e : relay->log().events("tls_datagram_session")) carriers.insert(e.value("carrier", ""));
    EXPECT_EQ(carriers, (std::set<std::string>{"udp", "icmp"})) << "both flows took TLS";
}

}  // namespace

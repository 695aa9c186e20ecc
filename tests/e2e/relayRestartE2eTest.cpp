// hx-relay killed while the helper accelerates, and started again: the
// application is shown the outage, the new relay is not flooded with tunnel
// sessions of the login it never saw, and traffic goes through the relay
// again once the session has signed in afresh.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"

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
        relay = std::make_unique<hxtest::RelayProcess>(HX_RELAY_PATH, topology->relay().name(),
                                                       hxtest::E2eTopology::relayArguments(kUser, kPassword));
    }

    void startHelperAndConnect() {
        helper = hxtest::HelperProcess::in(*topology, HX_HELPER_PATH);
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
        const json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                             {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
        const json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        ASSERT_EQ(helper->connect(acc, cn2, error), "CONNECTED") << error << helper->log();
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

}  // namespace

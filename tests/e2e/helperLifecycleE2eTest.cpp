// The helper's starts as the client namespace sees them: a second start while
// connected, a start document with a tun address of its own, and a route the
// namespace refuses. Each compares the namespace's addresses, routes and
// resolv.conf before, during and after, and asks the server which address a
// tunnelled fetch came from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Lifecycle-41c8";
constexpr const char* kUser = "alice&3&7&SN-0001";

class HelperLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        // Heartbeats every 5 s (the shortest the engine takes) rather than 15 s,
        // so a check for one waits that long; 9 missed keep the default's slack.
        auto args = hxtest::E2eTopology::relayArguments(kUser, kPassword);
        args.insert(args.end(), {"--ack-heartbeat", "5,9"});
        relay = std::make_unique<hxtest::RelayProcess>(HX_RELAY_PATH, topology->relay().name(), args);
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                         topology->directory() + "/helper",
                                                         topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
    }
    void TearDown() override {
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << hxtest::logTail(helper->log(), 300);
        if (HasFailure() && relay) std::cout << "[ relay ]\n" << hxtest::logTail(relay->output(), 50);
        helper.reset();
        relay.reset();
        topology.reset();
    }

    // The scenario's start document, with the tun address `tunIp` when given.
    static json acc(const std::string& tunIp = "") {
        json doc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
        if (!tunIp.empty()) doc["client"]["tunIp"] = tunIp;
        return doc;
    }
    static json cn2() { return hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json"); }

    // Posts the start and waits for the first of `outcomes` posted after it.
    std::string start(const json& document,
                      const std::vector<std::string>& outcomes = {"CONNECTED", "IDLE"}) {
        const size_t from = helper->statuses().size();
        std::string error;
        EXPECT_TRUE(helper->startConfig(document, cn2(), error)) << error;
        return helper->waitForEvent(outcomes, 60s, from);
    }

    void stopAndExpect(const std::string& state) {
        const size_t from = helper->statuses().size();
        std::string error;
        ASSERT_TRUE(helper->disconnect(error)) << error;
        EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, from), "IDLE");
        EXPECT_EQ(topology->clientState(), state) << "addresses, routes and resolv.conf restored";
    }

    std::string inClient(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", topology->client().name()});
        auto r = hxtest::runCommand(argv);
        return r.exitCode == 0 ? r.output : std::string("(failed) ") + r.output;
    }

    // Fetches `path` from `address` and answers which address the server saw.
    std::string fetchedFrom(const std::string& address, const std::string& path) const {
        const std::string body = inClient({"curl", "-sS", "--fail", "-m", "10", "http://" + address + path});
        EXPECT_EQ(body, hxtest::E2eTopology::fileText(path.substr(1)));
        return topology->httpClientOf(path);
    }

    // The run's control connection, opened before its tun was up, still
    // carries heartbeats once the tun's routes are in place: the last
    // sign-in's connection is the one the relay hears a new one on.
    void expectControlConnectionKept() const {
        const auto logins = relay->log().events("auth");
        ASSERT_FALSE(logins.empty());
        const json sameConnection = {{"connection", logins.back()["connection"]}};
        auto heard = [&] {
            const auto beats = relay->log().events("heartbeat");
            return std::count_if(beats.begin(), beats.end(),
                                 [&](const json& b) { return hxtest::jsonContains(b, sameConnection); });
        };
        const auto before = heard();
        EXPECT_TRUE(hxtest::waitFor([&] { return heard() > before; }, 30s, 50ms)) << logins.back().dump();
    }

    // The tunnelled prefix and names ride the relay, the rest stays local.
    void expectPathsAsTheRulesSay() {
        EXPECT_EQ(fetchedFrom(Addr::tunnelServer, "/tunnel.txt"), Addr::relay);
        EXPECT_EQ(fetchedFrom(Addr::server, "/local.txt"), Addr::client);
        EXPECT_EQ(inClient({"dig", "+time=5", "+tries=2", "+short", Addr::tunnelName}),
                  std::string(Addr::tunnelServer) + "\n");
        EXPECT_EQ(topology->dnsClientOf(Addr::tunnelName), Addr::relay);
    }

    // What the running tun looks like for a tun address: the address on the
    // one utun link, the split routes through the gateway 10.10.10.1 and the
    // helper's resolver setting (the topology's own resolver) in resolv.conf.
    void expectTunUp(const std::string& state, const std::string& addressForm) const {
        EXPECT_NE(state.find(addressForm), std::string::npos) << state;
        for (const char* route : {"6.6.6.6 via 10.10.10.1 dev utun", "8.0.0.0/5 via 10.10.10.1 dev utun",
                                  "128.0.0.0/1 via 10.10.10.1 dev utun"})
            EXPECT_NE(state.find(route), std::string::npos) << route << "\n" << state;
        const std::string resolv = topology->readWhole(topology->clientResolvConf());
        EXPECT_NE(resolv.find(std::string("nameserver ") + Addr::server), std::string::npos) << resolv;
        const std::string links = inClient({"ip", "-o", "link", "show"});
        size_t tuns = 0;
        for (size_t at = links.find(": utun"); at != std::string::npos; at = links.find(": utun", at + 1))
            ++tuns;
        EXPECT_EQ(tuns, 1u) << links;
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string before;
};

// The running run ends, its tun, routes and resolver undone, before the new
// document's run starts; the new run connects and tunnels as the first did.
TEST_F(HelperLifecycle, ASecondStartWhileConnectedSwitchesToTheNewDocument) {
    before = topology->clientState();
    ASSERT_EQ(start(acc()), "CONNECTED");
    const std::string first = topology->clientState();
    expectTunUp(first, "inet 10.10.10.2/24");
    expectControlConnectionKept();
    expectPathsAsTheRulesSay();

    const size_t from = helper->statuses().size();
    // The first run's own end ("IDLE") comes on the way.
    ASSERT_EQ(start(acc("10.55.0.2"), {"CONNECTED"}), "CONNECTED");
    std::vector<std::string> events = helper->events();
    events.erase(events.begin(), events.begin() + static_cast<long>(from));
    std::erase(events, "");
    const auto idle = std::find(events.begin(), events.end(), "IDLE");
    const auto connecting = std::find(events.begin(), events.end(), "CONNECTING");
    EXPECT_TRUE(idle < connecting && connecting < std::find(events.begin(), events.end(), "CONNECTED"))
        << "the first run ended before the second began: " << ::testing::PrintToString(events);
    EXPECT_EQ(relay->log().events("auth").size(), 2u) << "each run signed in once";

    const std::string second = topology->clientState();
    expectTunUp(second, "inet 10.55.0.2 peer 10.10.10.1/32");
    EXPECT_EQ(second.find("10.10.10.2/24"), std::string::npos) << "the first run's address is gone";
    expectControlConnectionKept();
    expectPathsAsTheRulesSay();

    stopAndExpect(before);
}

// A tun address on the gateway's subnet and one outside it: both come up
// with every route, carry the tunnelled traffic and go again without a trace.
TEST_F(HelperLifecycle, ATunAddressOfItsOwnCarriesTheTunnel) {
    before = topology->clientState();
    struct Case {
        const char* tunIp;
        const char* addressForm;
    } cases[] = {{"10.10.10.7", "inet 10.10.10.7/24"}, {"10.55.0.2", "inet 10.55.0.2 peer 10.10.10.1/32"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tunIp);
        ASSERT_EQ(start(acc(c.tunIp)), "CONNECTED");
        expectTunUp(topology->clientState(), c.addressForm);
        expectPathsAsTheRulesSay();
        stopAndExpect(before);
    }
}

// The namespace refuses the tun's gateway, so none of the routes through it
// can be applied: the start fails with the tun set-up's status instead of
// "CONNECTED", and whatever went up is undone. Without the refusal the same
// helper connects again.
TEST_F(HelperLifecycle, ARouteThatCannotBeAppliedFailsTheStartAndRestoresTheNamespace) {
    const std::string untouched = topology->clientState();
    inClient({"ip", "route", "add", "unreachable", "10.10.10.1/32", "scope", "link"});
    before = topology->clientState();
    ASSERT_NE(before, untouched);

    const size_t from = helper->statuses().size();
    ASSERT_EQ(start(acc(), {"CONFIG_VPN_FAILED", "CONNECTED"}), "CONFIG_VPN_FAILED");
    EXPECT_EQ(topology->clientState(), before) << "nothing of the tun stays";
    EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, from), "IDLE");
    EXPECT_EQ(topology->clientState(), before);
    const auto statuses = helper->statuses();
    std::vector<json> run(statuses.begin() + static_cast<long>(from), statuses.end());
    for (const auto& s : run) EXPECT_NE(s.value("eventName", ""), "CONNECTED") << s.dump();
    auto failed = std::find_if(run.begin(), run.end(),
                               [](const json& s) { return s.value("eventName", "") == "CONFIG_VPN_FAILED"; });
    ASSERT_NE(failed, run.end());
    EXPECT_EQ(failed->value("status", 0), 2);
    EXPECT_EQ(failed->value("code", 0), 201009);
    const json detail = json::parse(failed->value("message", "{}"), nullptr, false);
    EXPECT_EQ(detail.value("errno", 0), 17);
    EXPECT_NE(detail.value("message", "").find("10.10.10.1"), std::string::npos) << failed->dump();
    EXPECT_EQ(run.back().value("eventName", ""), "IDLE");

    inClient({"ip", "route", "del", "unreachable", "10.10.10.1/32", "scope", "link"});
    ASSERT_EQ(topology->clientState(), untouched);
    before = untouched;
    ASSERT_EQ(start(acc()), "CONNECTED");
    expectTunUp(topology->clientState(), "inet 10.10.10.2/24");
    EXPECT_EQ(fetchedFrom(Addr::tunnelServer, "/tunnel.txt"), Addr::relay);
    stopAndExpect(before);
}

}  // namespace

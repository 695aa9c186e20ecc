// The acceleration scenario end to end: the helper started as a real process
// in the client namespace and driven over its socket as the application does,
// the reference relay, and real programs (curl, dig, ping, iperf3) against
// real servers behind it; then the faults around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Scenario-7f3a";
constexpr const char* kUser = "alice&3&7&SN-0001";
constexpr const char* kToken = "tok-e2e-scenario-secret";

// The last `lines` lines of `text`, without the helper's run-loop ticks.
std::string tail(const std::string& text, size_t lines) {
    std::vector<std::string> kept;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find("runResume func") == std::string::npos) kept.push_back(line);
    std::string out;
    for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i)
        out += kept[i] + "\n";
    return out;
}

class Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        stateBefore = topology->clientState();
    }
    void TearDown() override {
        // On failure, the end of what the helper and the relay said.
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << tail(helper->log(), 300);
        if (HasFailure() && relay) std::cout << "[ relay ]\n" << tail(relay->output(), 50);
        helper.reset();
        relay.reset();
        topology.reset();
    }

    void startRelay() {
        relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, topology->relay().name(),
            hxtest::E2eTopology::relayArguments(kUser, kPassword));
    }

    void startHelper() {
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                         topology->directory() + "/helper",
                                                         topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
    }

    json acc() const {
        return hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                   {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
    }
    json cn2() const { return hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json"); }

    // The same rules in the routing dispatcher's form: the prefix and the
    // domain rule to "tunnel", the zone's DNS queries too, the rest "local".
    json cn2WithDispatcher() const {
        json document = cn2();
        json& divert = document["divert"];
        divert["defaultRoutingHandler"] = "local";
        divert["defaultDnsHandler"] = "local";
        divert["defaultDomainHandler"] = "local";
        divert["dispatcher"] = json::parse(R"({
          "outbounds": [{"tag": "direct", "handler": "local"}, {"tag": "proxy", "handler": "tunnel"}],
          "routing": {"rules": [
            {"outboundTag": "proxy", "dport": "53", "domains": ["domain:e2e.test"]},
            {"outboundTag": "proxy", "dip": ["10.99.0.0/24"]},
            {"outboundTag": "proxy", "domains": ["full:www.e2e.test", "full:named.e2e.test"]}
          ]}})");
        return document;
    }

    void connect(const json& rules) {
        std::string error;
        ASSERT_TRUE(helper->startConfig(acc(), rules, error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED")
            << helper->log() << (relay ? relay->output() : "");
    }

    hxtest::CommandResult inClient(std::vector<std::string> argv) const {
        return topology->inClient(std::move(argv));
    }

    // curl from the client namespace; the body, or empty on failure.
    std::string curl(const std::string& address, const std::string& path, int seconds = 10) const {
        auto r =
            inClient({"curl", "-sS", "--fail", "-m", std::to_string(seconds), "http://" + address + path});
        return r.exitCode == 0 ? r.output : std::string();
    }

    // Every kind of flow of `check` works and takes its path.
    void expectPaths(const hxtest::FlowCheck& check) {
        for (const auto& problem : topology->flowProblems(check))
            ADD_FAILURE() << check.address << ": " << problem;
    }

    // The resolver's answer for `name`, asked from the client namespace;
    // `tcp` asks over TCP, as a resolver retries a truncated answer.
    std::string dig(const std::string& name, bool tcp = false) const {
        std::vector<std::string> argv = {"dig", "+time=5", "+tries=2", "+short", name};
        if (tcp) argv.insert(argv.begin() + 1, "+tcp");
        auto r = inClient(argv);
        return r.exitCode == 0 ? r.output : std::string();
    }

    // The scenario's rules, flow by flow, in the order that matters: the
    // prefix before any name is known, DNS, a name no routing rule names, a
    // domain rule.
    void expectEveryPathAsTheRulesSay() {
        // The prefix sent to "tunnel", before any name is known: the server sees
        // the relay. Everything else goes "local": the server sees the client;
        // but ICMP never leaves directly, the relay sends every echo request.
        expectPaths({.address = Addr::tunnelServer, .expected = Addr::relay, .unexpected = Addr::client});
        EXPECT_EQ(topology->httpClientOf("/tunnel.txt"), Addr::relay);
        // And TCP the other way: the server sends, through the tunnel.
        auto down =
            inClient({"iperf3", "-c", Addr::tunnelServer, "-t", "1", "-R", "--connect-timeout", "10000"});
        EXPECT_EQ(down.exitCode, 0) << down.output;
        expectPaths({.address = Addr::server,
                     .expected = Addr::client,
                     .unexpected = Addr::relay,
                     .icmpFrom = Addr::relay});
        EXPECT_EQ(curl(Addr::server, "/local.txt"), hxtest::E2eTopology::fileText("local.txt"));
        EXPECT_EQ(topology->httpClientOf("/local.txt"), Addr::client);

        // DNS: the zone's queries go through the tunnel (the relay asks its
        // resolver), other names' to the helper's public resolver (the test
        // resolver here) from the client itself.
        const auto beforeZone = topology->serverPackets();
        EXPECT_EQ(dig(Addr::unruledName), std::string(Addr::tunnelServer) + "\n");
        EXPECT_EQ(topology->dnsClientOf(Addr::unruledName), Addr::relay);
        const auto zone = topology->serverPackets().since(beforeZone);
        EXPECT_GT(zone.from(Addr::relay, Addr::server, 17, 53), 0u) << zone.describe();
        EXPECT_EQ(zone.from(Addr::client, Addr::server, 17, 53), 0u) << zone.describe();
        const auto beforeOther = topology->serverPackets();
        EXPECT_EQ(dig(Addr::webName), std::string(Addr::webServer) + "\n");
        EXPECT_EQ(topology->dnsClientOf(Addr::webName), Addr::client);
        const auto other = topology->serverPackets().since(beforeOther);
        EXPECT_GT(other.from(Addr::client, Addr::server, 17, 53), 0u) << other.describe();
        EXPECT_EQ(other.from(Addr::relay, Addr::server, 17, 53), 0u) << other.describe();

        // A name now known for the tunnelled address, which no routing rule
        // names and whose answer only the DNS default tags "local": the address
        // rule still decides every flow to it, by address or by name.
        expectPaths({.address = Addr::tunnelServer,
                     .expected = Addr::relay,
                     .unexpected = Addr::client,
                     .host = Addr::unruledName});

        // A domain rule: its server lies outside every address rule, so by
        // address alone it is local; once its name resolved, the rule sends
        // every flow to it through the tunnel.
        EXPECT_EQ(topology->banner(Addr::domainServer), std::string("banner ") + Addr::client);
        EXPECT_EQ(dig(Addr::domainName), std::string(Addr::domainServer) + "\n");
        EXPECT_EQ(topology->dnsClientOf(Addr::domainName), Addr::relay);
        expectPaths({.address = Addr::domainServer,
                     .expected = Addr::relay,
                     .unexpected = Addr::client,
                     .host = Addr::domainName});
    }

    // No file the helper or the relay wrote holds the password or the token.
    void expectNoSecretInAnyLog() const {
        std::vector<std::string> files = helper->writtenFiles();
        if (relay) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(relay->directory()))
                if (entry.is_regular_file()) files.push_back(entry.path().string());
        }
        ASSERT_FALSE(files.empty());
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            for (const char* secret : {kPassword, kToken})
                EXPECT_EQ(text.str().find(secret), std::string::npos) << secret << " in " << path;
        }
    }

    void disconnectAndExpectRestored() {
        std::string error;
        const size_t seen = helper->statuses().size();
        ASSERT_TRUE(helper->disconnect(error)) << error;
        EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE")
            << helper->log();
        EXPECT_EQ(topology->clientState(), stateBefore) << "addresses, routes and resolv.conf restored";
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore;
};

// Which path each flow took, as the server counted its packets: the relay's
// address for a flow the rules tunnel, the client's own for one they keep
// local; for TCP to several ports (one service speaking first), iperf3 over
// TCP and UDP, binary UDP, ICMP and DNS.
TEST_F(Scenario, RealProgramsGoThroughTheTunnelOrLocallyAsTheRulesSay) {
    startRelay();
    startHelper();
    connect(cn2());
    EXPECT_TRUE(relay->log().waitFor("chap_challenge"));
    EXPECT_TRUE(relay->log().waitFor("auth", {{"result", "success"}, {"user", kUser}}));
    EXPECT_NE(topology->clientState(), stateBefore) << "the tun, its routes and DNS are up";

    expectEveryPathAsTheRulesSay();

    // A name with a domain rule, fetched through the tunnel 1 MiB whole.
    EXPECT_EQ(dig(Addr::tunnelName), std::string(Addr::tunnelServer) + "\n");
    auto large = inClient({"curl", "-sS", "--fail", "-m", "30", "-o", topology->directory() + "/large.out",
                           std::string("http://") + Addr::tunnelName + "/large.bin"});
    EXPECT_EQ(large.exitCode, 0) << large.output;
    {
        std::ifstream in(topology->directory() + "/large.out", std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_TRUE(got.str() == hxtest::E2eTopology::fileText("large.bin")) << "size " << got.str().size();
    }
    EXPECT_EQ(topology->httpClientOf("/large.bin"), Addr::relay);

    disconnectAndExpectRestored();
    expectNoSecretInAnyLog();
    EXPECT_EQ(helper->closeAndWait(), 0) << helper->log();
}

// The same rules in the dispatcher's form: a flow carries the name learned
// for its address, yet an address rule still decides it when no rule names
// that domain.
TEST_F(Scenario, TheDispatcherFormSendsEveryFlowWhereItsRulesSay) {
    startRelay();
    startHelper();
    connect(cn2WithDispatcher());
    expectEveryPathAsTheRulesSay();
    disconnectAndExpectRestored();
}

// Everything routed to the tunnel, the system resolver's TCP flows too: a
// lookup over TCP, as a resolver retries a truncated answer, is answered by
// the relay's resolver, which asks the zone's server over TCP in turn.
TEST_F(Scenario, WithEveryFlowTunnelledTheSystemResolverAnswersOverTcp) {
    startRelay();
    startHelper();
    json rules = cn2();
    rules["divert"]["routing"]["defaultOutTag"] = "tunnel";
    connect(rules);

    const auto before = topology->serverPackets();
    const size_t askedBefore = topology->dnsQueriesOf(Addr::unruledName);
    EXPECT_EQ(dig(Addr::unruledName, true), std::string(Addr::tunnelServer) + "\n");
    EXPECT_GT(topology->dnsQueriesOf(Addr::unruledName), askedBefore);
    EXPECT_EQ(topology->dnsClientOf(Addr::unruledName), Addr::relay);
    const auto seen = topology->serverPackets().since(before);
    EXPECT_GT(seen.from(Addr::relay, Addr::server, 6, 53), 0u) << seen.describe();
    EXPECT_EQ(seen.from(Addr::client, Addr::server, 6, 53), 0u) << seen.describe();
    EXPECT_TRUE(relay->log().waitFor("tcp_dns", {{"via", "53"}}));
    EXPECT_TRUE(relay->log().waitFor("dns_tcp_query", {{"via", "resolver"}}));

    disconnectAndExpectRestored();
}

TEST_F(Scenario, TheRelayRestartedMidFlowTheRunComesBackAndCurlWorksAgain) {
    startRelay();
    startHelper();
    connect(cn2());
    ASSERT_EQ(curl(Addr::tunnelServer, "/tunnel.txt"), hxtest::E2eTopology::fileText("tunnel.txt"));

    // Mid-flow: a download held open while the relay goes away.
    auto flow = std::make_unique<hxtest::ChildProcess>(
        std::vector<std::string>{"curl", "-sS", "--limit-rate", "64k", "-m", "60", "-o", "/dev/null",
                                 std::string("http://") + Addr::tunnelServer + "/large.bin"},
        topology->client().name());
    std::this_thread::sleep_for(500ms);
    relay.reset();
    startRelay();

    // Signed in again (by token or afresh), the tunnel carries a new fetch.
    ASSERT_TRUE(relay->log().waitFor("auth", {{"result", "success"}}, 90s) ||
                relay->log().waitFor("reconnect", {}, 1s))
        << helper->log() << relay->output();
    EXPECT_TRUE(hxtest::waitFor(
        [&] {
            return curl(Addr::tunnelServer, "/tunnel.txt", 5) == hxtest::E2eTopology::fileText("tunnel.txt");
        },
        60s, 500ms))
        << helper->log();
    EXPECT_EQ(topology->httpClientOf("/tunnel.txt"), Addr::relay);
    flow.reset();
    disconnectAndExpectRestored();
}

TEST_F(Scenario, TheHelperKilledWhileConnectedPutsTheNamespaceBackWhenStartedAgain) {
    startRelay();
    startHelper();
    connect(cn2());
    ASSERT_NE(topology->clientState(), stateBefore);
    EXPECT_EQ(helper->kill(SIGKILL), 128 + SIGKILL);

    // Started again, before any call: the saved addresses, routes and
    // resolv.conf are back.
    startHelper();
    EXPECT_EQ(topology->clientState(), stateBefore) << topology->clientState() << "\n" << helper->log();
    // And it still accelerates.
    connect(cn2());
    EXPECT_EQ(curl(Addr::tunnelServer, "/tunnel.txt"), hxtest::E2eTopology::fileText("tunnel.txt"));
    disconnectAndExpectRestored();
}

TEST_F(Scenario, ADocumentTheEngineRefusesChangesNothingInTheNamespace) {
    startRelay();
    startHelper();
    json cn2Doc = cn2();
    cn2Doc["divert"].erase("routing");
    std::string error;
    ASSERT_TRUE(helper->startConfig(acc(), cn2Doc, error)) << error;
    EXPECT_EQ(helper->waitForEvent({"CONFIG_VPN_FAILED", "CONNECTED"}, 30s), "CONFIG_VPN_FAILED")
        << helper->log();
    // The run ended there: the refusal is the last status, "stopped".
    EXPECT_EQ(helper->statuses().back().value("status", 0), 2) << helper->statuses().back().dump();
    EXPECT_EQ(topology->clientState(), stateBefore);
    EXPECT_TRUE(relay->log().events("auth").empty()) << "nothing signed in";
    EXPECT_TRUE(helper->running());
    expectNoSecretInAnyLog();
}

}  // namespace

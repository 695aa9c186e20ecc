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
    for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) out += kept[i] + "\n";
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
            std::vector<std::string>{
                "--tcp", std::string(Addr::relay) + ":9443", "--user", std::string(kUser) + ":" + kPassword,
                "--auth", "chap", "--dns-resolver", std::string(Addr::server) + ":53", "--udp",
                std::string(Addr::relay) + ":7001", "--ack-udp-ports", "7001", "--ack-tcp-ports", "9443"});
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

    void connect() {
        std::string error;
        ASSERT_TRUE(helper->startConfig(acc(), cn2(), error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED")
            << helper->log() << (relay ? relay->output() : "");
    }

    hxtest::CommandResult inClient(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", topology->client().name()});
        return hxtest::runCommand(argv);
    }

    // curl from the client namespace; the body, or empty on failure.
    std::string curl(const std::string& address, const std::string& path, int seconds = 10) const {
        auto r =
            inClient({"curl", "-sS", "--fail", "-m", std::to_string(seconds), "http://" + address + path});
        return r.exitCode == 0 ? r.output : std::string();
    }

    // Bits per second the receiver counted, from iperf3's JSON; 0 on failure.
    double iperf(std::vector<std::string> extra) const {
        std::vector<std::string> argv = {"iperf3", "-c", Addr::tunnelServer, "-t", "2", "-J"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = inClient(argv);
        auto report = json::parse(r.output, nullptr, false);
        if (r.exitCode != 0 || !report.is_object() || !report.contains("end")) {
            ADD_FAILURE() << "iperf3 failed: " << r.output.substr(0, 2000);
            return 0;
        }
        const auto& end = report["end"];
        double bits = 0;
        if (end.contains("sum_received"))
            bits = end["sum_received"].value("bits_per_second", 0.0);
        else if (end.contains("sum"))
            bits = end["sum"].value("bits_per_second", 0.0);
        if (bits == 0) ADD_FAILURE() << "iperf3 counted nothing: " << r.output.substr(0, 4000);
        return bits;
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
        EXPECT_EQ(helper->waitForEvent({"IDLE"}, 30s, seen), "IDLE") << helper->log();
        EXPECT_EQ(topology->clientState(), stateBefore) << "addresses, routes and resolv.conf restored";
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore;
};

TEST_F(Scenario, RealProgramsGoThroughTheTunnelOrLocallyAsTheRulesSay) {
    startRelay();
    startHelper();
    connect();
    EXPECT_TRUE(relay->log().waitFor("chap_challenge"));
    EXPECT_TRUE(relay->log().waitFor("auth", {{"result", "success"}, {"user", kUser}}));
    EXPECT_NE(topology->clientState(), stateBefore) << "the tun, its routes and DNS are up";

    // The prefix sent to "tunnel": the server sees the relay.
    EXPECT_EQ(curl(Addr::tunnelServer, "/tunnel.txt"), hxtest::E2eTopology::fileText("tunnel.txt"));
    EXPECT_EQ(topology->httpClientOf("/tunnel.txt"), Addr::relay);
    // Everything else goes "local": the server sees the client's own address.
    EXPECT_EQ(curl(Addr::server, "/local.txt"), hxtest::E2eTopology::fileText("local.txt"));
    EXPECT_EQ(topology->httpClientOf("/local.txt"), Addr::client);
    // The domain sent to "tunnel", fetched by name: resolved through the
    // tunnel (dnsmasq hears the relay), then fetched through it, 1 MiB whole.
    auto dig = inClient({"dig", "+time=5", "+tries=2", "+short", Addr::tunnelName});
    EXPECT_EQ(dig.exitCode, 0) << dig.output;
    EXPECT_EQ(dig.output, std::string(Addr::tunnelServer) + "\n");
    EXPECT_EQ(topology->dnsClientOf(Addr::tunnelName), Addr::relay);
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

    // The ICMP path: echo requests to a tunnelled address are answered.
    auto ping = inClient({"ping", "-c", "3", "-i", "0.2", "-W", "5", Addr::tunnelServer});
    EXPECT_EQ(ping.exitCode, 0) << ping.output;
    EXPECT_NE(ping.output, "");

    // UDP through the tunnel: datagrams echoed by the server.
    auto pingPong = inClient({HX_UDP_PINGPONG_PATH, "--client",
                              std::string(Addr::tunnelServer) + ":" + std::to_string(Addr::udpEchoPort), "--count",
                              "20"});
    EXPECT_EQ(pingPong.exitCode, 0) << pingPong.output;
    EXPECT_NE(pingPong.output.find("lost=0"), std::string::npos) << pingPong.output;

    // iperf3 through the tunnel: TCP both ways, and UDP.
    EXPECT_GT(iperf({}), 0.0);
    EXPECT_GT(iperf({"-R"}), 0.0);
    EXPECT_GT(iperf({"-u", "-b", "5M", "-l", "1200"}), 0.0);

    disconnectAndExpectRestored();
    expectNoSecretInAnyLog();
    EXPECT_EQ(helper->closeAndWait(), 0) << helper->log();
}

TEST_F(Scenario, TheRelayRestartedMidFlowTheRunComesBackAndCurlWorksAgain) {
    startRelay();
    startHelper();
    connect();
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
    connect();
    ASSERT_NE(topology->clientState(), stateBefore);
    EXPECT_EQ(helper->kill(SIGKILL), 128 + SIGKILL);

    // Started again, before any call: the saved addresses, routes and
    // resolv.conf are back.
    startHelper();
    EXPECT_EQ(topology->clientState(), stateBefore) << topology->clientState() << "\n" << helper->log();
    // And it still accelerates.
    connect();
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

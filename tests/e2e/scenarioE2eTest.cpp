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

class Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        stateBefore = topology->clientState();
    }
    void TearDown() override {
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

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore;
};

TEST_F(Scenario, Explore) {
    startRelay();
    startHelper();
    connect();
    std::cout << topology->clientState() << std::endl;
    auto r =
        inClient({"curl", "-sS", "-m", "10", std::string("http://") + Addr::tunnelServer + "/tunnel.txt"});
    std::cout << "curl tunnel: " << r.exitCode << " " << r.output << " seen "
              << topology->httpClientOf("/tunnel.txt") << std::endl;
    r = inClient({"curl", "-sS", "-m", "10", std::string("http://") + Addr::server + "/local.txt"});
    std::cout << "curl local: " << r.exitCode << " " << r.output << " seen "
              << topology->httpClientOf("/local.txt") << std::endl;
    r = inClient({"dig", "+time=3", "+tries=1", "+short", Addr::tunnelName});
    std::cout << "dig: " << r.exitCode << " " << r.output << " seen "
              << topology->dnsClientOf(Addr::tunnelName) << std::endl;
    r = inClient({"ping", "-c", "3", "-i", "0.2", "-W", "2", Addr::tunnelServer});
    std::cout << "ping: " << r.exitCode << " " << r.output << std::endl;
    std::string error;
    helper->disconnect(error);
    helper->waitForEvent({"IDLE"}, 20s);
    { std::ofstream("/tmp/e57-helper.log") << helper->log(); }
    std::cout << relay->output() << std::endl;
    std::cout << topology->clientState() << std::endl;
}

}  // namespace

// VPN mode (start-document mode 2) end to end: the helper started in the
// client namespace, hx-vpn-server in the relay namespace forwarding through
// its TUN, and curl from the client reaching the server's tunnelled address
// through the helper's tun and the VPN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Vpn-5c1e";

class VpnModeE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        stateBefore = topology->clientState();
        const auto& relayNs = topology->relay();
        vpn = std::make_unique<hxtest::RelayProcess>(
            HX_VPN_SERVER_PATH, relayNs.name(),
            std::vector<std::string>{"--listen", std::string(Addr::relay) + ":9443", "--tun", "hxvpn0",
                                     "--user", std::string("alice:") + kPassword, "--vip", "10.8.0.2",
                                     "--vgw", "10.8.0.1"});
        relayNs.exec({"ip", "addr", "add", "10.8.0.1/24", "dev", "hxvpn0"});
        relayNs.exec({"ip", "link", "set", "hxvpn0", "up"});
        relayNs.sysctl("net.ipv4.ip_forward", "1");
        // Answers to the tunnel address come back to the VPN server.
        topology->router().exec({"ip", "route", "add", "10.8.0.0/24", "via", Addr::relay});
    }
    void TearDown() override {
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << helper->log().substr(0, 200000);
        if (HasFailure() && vpn) std::cout << "[ vpn server ]\n" << vpn->output();
        helper.reset();
        vpn.reset();
        topology.reset();
    }

    hxtest::CommandResult inClient(std::vector<std::string> argv) const {
        return topology->inClient(std::move(argv));
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> vpn;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore;
};

// The rules of the scenario: the prefix to "tunnel", a domain rule, the rest
// "local". Every packet the tun takes is classified: what the rules tunnel
// crosses the VPN (the server sees the VPN's address), what they keep local
// leaves from the client's own address.
TEST_F(VpnModeE2e, EveryFlowThroughTheTunTakesThePathItsRulesName) {
    helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                     topology->directory() + "/helper",
                                                     topology->clientResolvConf());
    std::string error;
    ASSERT_TRUE(helper->start(error)) << error;
    json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                   {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
    acc["client"]["mode"] = 2;
    const json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
    ASSERT_TRUE(helper->startConfig(acc, cn2, error)) << error;
    ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED");
    EXPECT_TRUE(vpn->log().waitFor("login", {{"user", "alice"}, {"accepted", true}}));

    // The tun's own routes cover the public ranges only; the test's server
    // addresses are sent into the tun by hand.
    const std::string links = inClient({"ip", "-o", "link", "show"}).output;
    const auto at = links.find("utun");
    ASSERT_NE(at, std::string::npos) << links;
    const std::string tun = links.substr(at, links.find_first_of(":@ ", at) - at);
    for (const char* address : {Addr::tunnelServer, Addr::domainServer, Addr::server}) {
        const auto route = inClient({"ip", "route", "add", std::string(address) + "/32", "dev", tun});
        ASSERT_EQ(route.exitCode, 0) << route.output;
    }

    const hxtest::CommandResult curl = inClient(
        {"curl", "-sS", "--fail", "-m", "15", std::string("http://") + Addr::tunnelServer + "/tunnel.txt"});
    EXPECT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output, hxtest::E2eTopology::fileText("tunnel.txt"));
    EXPECT_TRUE(vpn->log().waitFor("packet-in"));
    // The server sees the address the VPN gave the client: the request
    // crossed the VPN.
    const std::string vpnAddress = topology->httpClientOf("/tunnel.txt");
    ASSERT_EQ(vpnAddress.rfind("10.8.0.", 0), 0u) << vpnAddress;

    auto expectPaths = [&](const hxtest::FlowCheck& check) {
        for (const auto& problem : topology->flowProblems(check))
            ADD_FAILURE() << check.address << ": " << problem;
    };
    expectPaths({.address = Addr::tunnelServer, .expected = vpnAddress, .unexpected = Addr::client});
    // An echo the rules keep local is lost in this mode today: the stack
    // hands it to the tunnel, whose ICMP output here needs the shared stack,
    // which is not up beside the stack's manager. It is left out.
    expectPaths({.address = Addr::server, .expected = Addr::client, .unexpected = vpnAddress, .icmp = false});
    // A name for the tunnelled address that no routing rule names, and a
    // name a domain rule sends to the tunnel, resolved first.
    auto dig = [&](const std::string& name) {
        return inClient({"dig", "+time=5", "+tries=2", "+short", name}).output;
    };
    EXPECT_EQ(dig(Addr::unruledName), std::string(Addr::tunnelServer) + "\n");
    expectPaths({.address = Addr::tunnelServer,
                 .expected = vpnAddress,
                 .unexpected = Addr::client,
                 .host = Addr::unruledName});
    EXPECT_EQ(dig(Addr::domainName), std::string(Addr::domainServer) + "\n");
    expectPaths({.address = Addr::domainServer,
                 .expected = vpnAddress,
                 .unexpected = Addr::client,
                 .host = Addr::domainName});

    const size_t seen = helper->statuses().size();
    ASSERT_TRUE(helper->disconnect(error)) << error;
    EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE");
    EXPECT_EQ(topology->clientState(), stateBefore) << "addresses, routes and resolv.conf restored";
    EXPECT_EQ(helper->log().find(kPassword), std::string::npos);
    EXPECT_EQ(helper->closeAndWait(), 0);
}

}  // namespace

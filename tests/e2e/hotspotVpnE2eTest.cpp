// LAN sharing over the VPN end to end: the helper started in the client
// namespace in acceleration mode 16 (the VPN control manager with the sharing
// bridge's listeners), logged in to hx-vpn-server in the relay namespace, and
// a device in a "lan" namespace behind the bridge. The device's datagrams,
// the lookups made on its behalf and its web traffic cross the userspace
// stack and the VPN: the servers see the address the VPN handed out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/lanFixture.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-HotspotVpn-7a41";
constexpr const char* kVip = "10.8.0.2";
// Listed as a TCP-server address: put on the bridge, nothing behind it.
constexpr const char* kTcpServer = "203.0.113.10";
constexpr int kProxyPort = 8080;
constexpr const char* kBigFile = "big.bin";
constexpr size_t kBigSize = 4u << 20;

class HotspotVpnScenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        lan = hxtest::uniqueNamespace();
        hxtest::makeLan(topology->client(), *lan, {Addr::tunnelServer, kTcpServer});
        stateBefore = topology->clientState();
        const auto& relayNs = topology->relay();
        vpn = std::make_unique<hxtest::RelayProcess>(
            HX_VPN_SERVER_PATH, relayNs.name(),
            std::vector<std::string>{"--listen", std::string(Addr::relay) + ":9443", "--tun", "hxvpn0",
                                     "--user", std::string("alice:") + kPassword, "--vip", kVip, "--vgw",
                                     "10.8.0.1"});
        relayNs.exec({"ip", "addr", "add", "10.8.0.1/24", "dev", "hxvpn0"});
        relayNs.exec({"ip", "link", "set", "hxvpn0", "up"});
        relayNs.sysctl("net.ipv4.ip_forward", "1");
        // Answers to the tunnel address come back to the VPN server.
        topology->router().exec({"ip", "route", "add", "10.8.0.0/24", "via", Addr::relay});
    }
    void TearDown() override {
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << hxtest::logTail(helper->log(), 400);
        if (HasFailure() && vpn) std::cout << "[ vpn server ]\n" << vpn->output();
        helper.reset();
        vpn.reset();
        lan.reset();
        topology.reset();
    }

    // Mode 16 with the sharing settings of the LAN-sharing scenario: the game
    // server's echo port, the TCP-server address for HTTPS and the proxy on
    // the bridge; the web site's name is resolved through the tunnel.
    void startHelper() {
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                         topology->directory() + "/helper",
                                                         topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
        json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
        acc["client"]["mode"] = 16;
        json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        cn2["divert"]["dns"]["servers"][0]["domains"].push_back(Addr::webName);
        cn2["divert"]["routing"]["rules"].push_back({{"outTag", "tunnel"},
                                                     {"domain", {Addr::webName}},
                                                     {"outboundTag", "tunnel"},
                                                     {"domains", {std::string("full:") + Addr::webName}}});
        cn2["divert"]["ns_server"] = {
            {"server_ip", {{Addr::tunnelServer, "game"}}},
            {"server_port", {{"game", {Addr::udpEchoPort}}, {"web", {Addr::httpsPort}}}},
            {"tcp_server_ip", {{kTcpServer, "web"}}},
            {"http_server_ip", hxtest::LanNetwork::kBridgeAddress},
            {"http_server_port", kProxyPort}};
        ASSERT_TRUE(helper->startConfig(acc, cn2, error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED");
        ASSERT_TRUE(vpn->log().waitFor("login", {{"user", "alice"}, {"accepted", true}}));
        ASSERT_EQ(helper->waitForEvent({"HOTSPOT_LISTEN_ADDRESS"}, 30s), "HOTSPOT_LISTEN_ADDRESS");
        ASSERT_TRUE(hxtest::waitFor(
            [&] {
                return listening("-Hlnu", Addr::tunnelServer, Addr::udpEchoPort) &&
                       listening("-Hlnt", kTcpServer, Addr::httpsPort) &&
                       in(topology->client(), {"ss", "-Hlnt"})
                               .output.find(":" + std::to_string(kProxyPort) + " ") != std::string::npos;
            },
            20s, 100ms))
            << in(topology->client(), {"ss", "-Hlnut"}).output;
        proxy = std::string("http://") + hxtest::LanNetwork::kBridgeAddress + ":" + std::to_string(kProxyPort);
    }

    // Disconnects; the bridge's listeners close and the client namespace is
    // as it was before the run.
    void stopHelper() {
        std::string error;
        const size_t seen = helper->statuses().size();
        ASSERT_TRUE(helper->disconnect(error)) << error;
        EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE");
        EXPECT_TRUE(hxtest::waitFor(
            [&] {
                return !listening("-Hlnu", Addr::tunnelServer, Addr::udpEchoPort) &&
                       !listening("-Hlnt", kTcpServer, Addr::httpsPort);
            },
            20s, 100ms))
            << in(topology->client(), {"ss", "-Hlnut"}).output;
        EXPECT_EQ(topology->clientState(), stateBefore) << "addresses, routes and resolv.conf restored";
        EXPECT_EQ(helper->log().find(kPassword), std::string::npos);
        EXPECT_EQ(helper->closeAndWait(), 0);
    }

    hxtest::CommandResult in(const hxtest::NetNamespace& ns, std::vector<std::string> argv) const {
        return hxtest::inNamespace(ns, std::move(argv));
    }
    bool listening(const std::string& ssOptions, const std::string& address, int port) const {
        return hxtest::listensOn(topology->client(), ssOptions, address, port);
    }
    hxtest::CommandResult onDevice(std::vector<std::string> argv) const { return in(*lan, std::move(argv)); }
    hxtest::CommandResult fetch(std::vector<std::string> options, const std::string& url,
                                const std::string& out) const {
        return hxtest::curlIn(*lan, std::move(options), url, out);
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::NetNamespace> lan;
    std::unique_ptr<hxtest::RelayProcess> vpn;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore, proxy;
};

TEST_F(HotspotVpnScenario, DeviceDatagramsReachTheGameServerThroughTheVpn) {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const hxtest::ServerPackets before = topology->serverPackets();

    // One datagram at a time on a connected socket: an echo from any other
    // address or port is not received and counts as lost.
    const std::string echo = std::string(Addr::tunnelServer) + ":" + std::to_string(Addr::udpEchoPort);
    const auto pingPong = onDevice({HX_UDP_PINGPONG_PATH, "--client", echo, "--count", "2000"});
    EXPECT_EQ(pingPong.exitCode, 0) << pingPong.output;
    EXPECT_NE(pingPong.output.find("lost=0"), std::string::npos) << pingPong.output;
    // Large datagrams too: they leave the stack in pieces the VPN joins.
    const auto large =
        onDevice({HX_UDP_PINGPONG_PATH, "--client", echo, "--count", "20", "--size", "1472"});
    EXPECT_EQ(large.exitCode, 0) << large.output;
    EXPECT_NE(large.output.find("lost=0"), std::string::npos) << large.output;

    // The server saw the VPN's address only, neither the device's nor the
    // client's own.
    const hxtest::ServerPackets seen = topology->serverPackets().since(before);
    EXPECT_EQ(seen.sourcesOf(Addr::tunnelServer, 17, Addr::udpEchoPort), std::set<std::string>{kVip})
        << seen.describe();
    EXPECT_TRUE(vpn->log().waitFor("packet-in", {{"dst", Addr::tunnelServer}, {"src", kVip}}));

    ASSERT_NO_FATAL_FAILURE(stopHelper());
}

TEST_F(HotspotVpnScenario, DeviceWebTrafficTakesThePathItsRulesName) {
    topology->startHttpsServer();
    const std::string big = hxtest::E2eTopology::patterned(kBigSize);
    std::ofstream(topology->directory() + "/www/" + kBigFile, std::ios::binary) << big;
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const std::string ca = hxtest::TestCertificates::perRun().caFile();
    const std::string out = topology->directory() + "/fetched.bin";

    // A proxy request by name: the proxy looks the name up through the VPN
    // and sends the request there.
    auto fetched = fetch({"-x", proxy}, "http://" + std::string(Addr::webName) + "/" + kBigFile, out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_TRUE(hxtest::E2eTopology::readWhole(out) == big)
        << "size " << hxtest::E2eTopology::readWhole(out).size();
    EXPECT_EQ(topology->httpClientOf("http://" + std::string(Addr::webName) + "/" + kBigFile), kVip);
    EXPECT_EQ(topology->dnsClientOf(Addr::webName), kVip);

    // CONNECT: TLS to the site through the proxy.
    std::filesystem::remove(out);
    fetched = fetch({"-x", proxy, "--cacert", ca}, "https://" + std::string(Addr::webName) + "/tunnel.txt", out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("tunnel.txt"));
    EXPECT_EQ(topology->httpsClientOf("/tunnel.txt"), kVip);

    // Straight to the TCP-server address: routed by the name the ClientHello
    // carries.
    std::filesystem::remove(out);
    fetched = fetch({"--resolve", std::string(Addr::webName) + ":443:" + kTcpServer, "--cacert", ca},
                    "https://" + std::string(Addr::webName) + "/local.txt", out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("local.txt"));
    EXPECT_EQ(topology->httpsClientOf("/local.txt"), kVip);

    // An address no rule sends to the tunnel leaves from the client's own
    // address, not through the VPN.
    std::filesystem::remove(out);
    fetched = fetch({"-x", proxy}, "http://" + std::string(Addr::server) + "/local.txt", out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("local.txt"));
    EXPECT_EQ(topology->httpClientOf("http://" + std::string(Addr::server) + "/local.txt"), Addr::client);

    ASSERT_NO_FATAL_FAILURE(stopHelper());
}

}  // namespace

// LAN sharing end to end: the helper started in the client namespace in
// acceleration mode 17, logged in to the reference relay, with a sharing
// bridge in front of a device in a "lan" namespace. The device's game
// datagrams and its web traffic (through the bridge's HTTP proxy and a
// TCP-server address) reach the real servers through the tunnel.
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
#include "tests/support/peers/childProcess.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Hotspot-2d8e";
constexpr const char* kUser = "alice&3&7&SN-0001";
// Listed as a TCP-server address: put on the bridge, nothing behind it.
constexpr const char* kTcpServer = "203.0.113.10";
// The proxy on the bridge, at the port the settings ask for or, that one
// taken, the first free fallback.
constexpr int kProxyPort = 8080;
constexpr int kFallbackProxyPort = 8088;
constexpr const char* kBigFile = "big.bin";
constexpr size_t kBigSize = 10u << 20;

class HotspotScenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        lan = hxtest::uniqueNamespace();
        // The game server (its echo is in the server namespace) and the
        // TCP-server address are on the bridge for the device to reach.
        hxtest::makeLan(topology->client(), *lan, {Addr::tunnelServer, kTcpServer});
    }
    void TearDown() override {
        if (HasFailure() && helper) {
            const std::string log = helper->log();
            std::cout << "[ helper log ]\n" << log.substr(log.size() > 200000 ? log.size() - 200000 : 0);
        }
        if (HasFailure() && relay) std::cout << hxtest::E2eTopology::relayReport(*relay);
        helper.reset();
        relay.reset();
        lan.reset();
        topology.reset();
    }

    void startRelay() {
        relay = std::make_unique<hxtest::RelayProcess>(HX_RELAY_PATH, topology->relay().name(),
                                                       hxtest::E2eTopology::relayArguments(kUser, kPassword));
    }

    // Mode 17 with the sharing settings: the game server's DNS and echo
    // ports, the TCP-server address for HTTPS, and the proxy on the bridge.
    // Names of the web site are resolved through the tunnel. `proxyPort`:
    // where the proxy is expected to open.
    void startHelper(int proxyPort = kProxyPort, const std::string& logLevel = "DEBUG") {
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                         topology->directory() + "/helper",
                                                         topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
        json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", kPassword}, {"LOG_LEVEL", logLevel}});
        acc["client"]["mode"] = 17;
        json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        cn2["divert"]["dns"]["servers"][0]["domains"].push_back(Addr::webName);
        cn2["divert"]["routing"]["rules"].push_back({{"outTag", "tunnel"},
                                                     {"domain", {Addr::webName}},
                                                     {"outboundTag", "tunnel"},
                                                     {"domains", {std::string("full:") + Addr::webName}}});
        cn2["divert"]["ns_server"] = {
            {"server_ip", {{Addr::tunnelServer, "game"}}},
            {"server_port", {{"game", {53, Addr::udpEchoPort}}, {"web", {Addr::httpsPort}}}},
            {"tcp_server_ip", {{kTcpServer, "web"}}},
            {"http_server_ip", hxtest::LanNetwork::kBridgeAddress},
            {"http_server_port", kProxyPort}};
        ASSERT_TRUE(helper->startConfig(acc, cn2, error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED") << helper->log();
        ASSERT_TRUE(relay->log().waitFor("auth", {{"result", "success"}, {"user", kUser}}));
        // The LAN side opens once the run is up: the proxy's address is
        // reported, and the game server's and TCP-server's ports listen.
        ASSERT_EQ(helper->waitForEvent({"HOTSPOT_LISTEN_ADDRESS"}, 30s), "HOTSPOT_LISTEN_ADDRESS");
        ASSERT_TRUE(hxtest::waitFor(
            [&] {
                return listening("-Hlnu", Addr::tunnelServer, 53) &&
                       listening("-Hlnu", Addr::tunnelServer, Addr::udpEchoPort) &&
                       listening("-Hlnt", kTcpServer, Addr::httpsPort);
            },
            20s, 100ms))
            << in(topology->client(), {"ss", "-Hlnut"}).output;
        bool proxyReported = false;
        for (const auto& status : helper->statuses())
            proxyReported |=
                status.value("eventName", "") == "HOTSPOT_LISTEN_ADDRESS" &&
                status.value("message", "") ==
                    R"({"listenAddress":{"address":"192.168.2.1","port":)" + std::to_string(proxyPort) + "}}";
        EXPECT_TRUE(proxyReported);
        proxy = std::string("http://") + hxtest::LanNetwork::kBridgeAddress + ":" + std::to_string(proxyPort);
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
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string proxy;
};

TEST_F(HotspotScenario, DeviceDatagramsReachTheGameServerThroughTheTunnelAndComeBackFromIt) {
    ASSERT_NO_FATAL_FAILURE(startRelay());
    ASSERT_NO_FATAL_FAILURE(startHelper());

    // A resolver asked at the game server's address: the tunnel takes the
    // query to the relay's resolver (dnsmasq hears the relay), and the answer
    // comes back from the address the device asked.
    auto dig = onDevice(
        {"dig", "+time=5", "+tries=3", "+short", "@" + std::string(Addr::tunnelServer), Addr::tunnelName});
    EXPECT_EQ(dig.exitCode, 0) << dig.output;
    EXPECT_EQ(dig.output, std::string(Addr::tunnelServer) + "\n");
    EXPECT_EQ(topology->dnsClientOf(Addr::tunnelName), Addr::relay);

    // One datagram at a time on a connected socket: an echo from any other
    // address or port is not received and counts as lost.
    const std::string echo = std::string(Addr::tunnelServer) + ":" + std::to_string(Addr::udpEchoPort);
    auto pingPong = onDevice({HX_UDP_PINGPONG_PATH, "--client", echo, "--count", "10000"});
    EXPECT_EQ(pingPong.exitCode, 0) << pingPong.output;
    EXPECT_NE(pingPong.output.find("lost=0"), std::string::npos) << pingPong.output;
    // The relay carried them.
    EXPECT_TRUE(relay->log().waitFor("udp_destination", {{"destination", echo}}));

    // Disconnected, the bridge's listeners and the proxy are gone.
    std::string error;
    const size_t seen = helper->statuses().size();
    ASSERT_TRUE(helper->disconnect(error)) << error;
    EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE");
    EXPECT_TRUE(hxtest::waitFor(
        [&] {
            return !listening("-Hlnu", Addr::tunnelServer, Addr::udpEchoPort) &&
                   !listening("-Hlnt", kTcpServer, Addr::httpsPort) &&
                   in(topology->client(), {"ss", "-Hlnt"})
                           .output.find(":" + std::to_string(kProxyPort) + " ") == std::string::npos;
        },
        20s, 100ms))
        << in(topology->client(), {"ss", "-Hlnut"}).output;
}

TEST_F(HotspotScenario, DeviceWebTrafficThroughTheProxyAndTheTcpServerAddressReachesTheSiteByName) {
    topology->startHttpsServer();
    const std::string big = hxtest::E2eTopology::patterned(kBigSize);
    std::ofstream(topology->directory() + "/www/" + kBigFile, std::ios::binary) << big;
    ASSERT_NO_FATAL_FAILURE(startRelay());
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const std::string ca = hxtest::TestCertificates::perRun().caFile();
    const std::string site = std::string(Addr::webName) + "/" + kBigFile;
    const std::string out = topology->directory() + "/fetched.bin";

    // CONNECT: TLS to the site through the proxy, 10 MiB whole.
    auto fetched = fetch({"-x", proxy, "--cacert", ca}, "https://" + site, out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_TRUE(hxtest::E2eTopology::readWhole(out) == big)
        << "size " << hxtest::E2eTopology::readWhole(out).size();
    EXPECT_EQ(topology->httpsClientOf("/" + std::string(kBigFile)), Addr::relay);
    // The name was looked up through the tunnel.
    EXPECT_EQ(topology->dnsClientOf(Addr::webName), Addr::relay);

    // A proxy request: its head goes to the site's port 80 as written.
    std::filesystem::remove(out);
    fetched = fetch({"-x", proxy}, "http://" + site, out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_TRUE(hxtest::E2eTopology::readWhole(out) == big)
        << "size " << hxtest::E2eTopology::readWhole(out).size();
    EXPECT_EQ(topology->httpClientOf("http://" + site), Addr::relay);

    // Straight to the TCP-server address: routed by the name the ClientHello
    // carries.
    std::filesystem::remove(out);
    fetched = fetch({"--resolve", std::string(Addr::webName) + ":443:" + kTcpServer, "--cacert", ca},
                    "https://" + std::string(Addr::webName) + "/tunnel.txt", out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("tunnel.txt"));
    EXPECT_EQ(topology->httpsClientOf("/tunnel.txt"), Addr::relay);

    // Three connections to the site, one lookup of its name.
    EXPECT_EQ(topology->dnsQueriesOf(Addr::webName), 1u);
}

TEST_F(HotspotScenario, TheProxyTakesAFreePortAndRefusesThisHostsOwnServices) {
    // A service on the client namespace's loopback, at the proxy's port: the
    // proxy opens on the fallback, and the device must not reach the service
    // through it.
    hxtest::ChildProcess local(
        {hxtest::python3(), "-m", "http.server", "--bind", "127.0.0.1", std::to_string(kProxyPort)},
        topology->client().name());
    const std::string service = "127.0.0.1:" + std::to_string(kProxyPort);
    ASSERT_TRUE(hxtest::waitFor(
        [&] {
            return in(topology->client(), {"ss", "-Hlnt"}).output.find(service + " ") != std::string::npos;
        },
        20s));
    ASSERT_NO_FATAL_FAILURE(startRelay());
    ASSERT_NO_FATAL_FAILURE(startHelper(kFallbackProxyPort));

    const std::string out = topology->directory() + "/refused.out";
    for (const std::string& target : {"http://" + service + "/", proxy + "/"}) {
        SCOPED_TRACE(target);
        const auto refused = fetch({"-x", proxy, "--proxytunnel"}, target, out);
        EXPECT_NE(refused.exitCode, 0) << refused.output;
        EXPECT_NE(refused.exitCode, 7) << "the proxy took no connection";
    }
    EXPECT_TRUE(hxtest::waitFor(
        [&] {
            const std::string log = helper->log();
            const std::string line = "hotspot tcp flow refused";
            const auto first = log.find(line);
            return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
        },
        10s));
    // The proxy answers on the bridge only, not on the host's own loopback.
    auto ownLoopback =
        in(topology->client(),
           {"curl", "-sS", "-m", "10", "http://127.0.0.1:" + std::to_string(kFallbackProxyPort) + "/"});
    EXPECT_EQ(ownLoopback.exitCode, 7) << ownLoopback.output;

    // The site is still reachable through the same proxy; a handheld's
    // agent in a CONNECT request is recognised on the way.
    const size_t seen = helper->statuses().size();
    const auto handheld = fetch({"-x", proxy, "--proxytunnel", "-A", "NX NIFM/00000000"},
                                "http://" + std::string(Addr::webName) + "/tunnel.txt", out);
    EXPECT_EQ(handheld.exitCode, 0) << handheld.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("tunnel.txt"));
    EXPECT_EQ(helper->waitForEvent({"NS_UPLOAD"}, 10s, seen), "NS_UPLOAD");
}

}  // namespace

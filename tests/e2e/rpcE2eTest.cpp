// RPC mode end to end: the helper started in the client namespace in
// acceleration mode 13 with its RPC sockets on the client's loopback, the
// reference relay, and curl reaching the HTTP server through hx-rpc-client,
// whose flows the engine sends "local" or through the tunnel as the rules say.
// The fixture switches the game's rate limits off; one case sets a download
// limit of its own and sees the tunnel flow paced and the local one not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/childProcess.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Rpc-51c2";
constexpr const char* kUser = "alice&3&7&SN-0001";
constexpr int kRpcPort = 47001;
constexpr size_t kFileSize = 16u << 20;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string bigFile(size_t size = kFileSize) {
    std::string text(size, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('A' + (i * 13 + i / 65521) % 26);
    return text;
}

class RpcScenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        std::ofstream(topology->directory() + "/www/rpc16.bin", std::ios::binary) << bigFile();
    }
    void TearDown() override {
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << helper->log().substr(0, 200000);
        if (HasFailure() && relay) {
            std::cout << "[ relay ]\n" << relay->output();
            for (const auto& entry : std::filesystem::directory_iterator(relay->directory())) {
                const std::string text = readFile(entry.path().string());
                std::cout << "[ " << entry.path() << " ]\n"
                          << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
            }
        }
        clients.clear();
        helper.reset();
        relay.reset();
        topology.reset();
    }

    void startRelay() {
        relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, topology->relay().name(),
            hxtest::E2eTopology::relayArguments(kUser, kPassword));
    }

    // `client` and `gameConfig` add to the fixture's "client" and
    // "hxproxy_game_config" objects; `tunnelOnlyName`: only the tunnel name's
    // DNS goes through the tunnel, the rest of the zone is resolved "local".
    void startHelper(const json& client = json::object(), const json& gameConfig = json::object(),
                     bool tunnelOnlyName = false) {
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                         topology->directory() + "/helper",
                                                         topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
        json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
        acc["client"]["mode"] = 13;
        acc["customProfile"]["rpc"] = {{"address", "127.0.0.1"}, {"port", kRpcPort}};
        acc["client"].update(client);
        acc["customProfile"]["hxproxy_game_config"].update(gameConfig);
        json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        if (tunnelOnlyName) cn2["divert"]["dns"]["servers"][0]["domains"] = json::array({Addr::tunnelName});
        ASSERT_TRUE(helper->startConfig(acc, cn2, error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED") << helper->log();
    }

    // hx-rpc-client --udp in the client namespace on `port`, towards `to`.
    void startUdpClient(int port, const std::string& to, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {HX_RPC_CLIENT_PATH,
                                         "--udp",
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(port),
                                         "--to",
                                         to,
                                         "--rpc",
                                         "127.0.0.1:" + std::to_string(kRpcPort),
                                         "--game-id",
                                         "7"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        clients.push_back(std::make_unique<hxtest::ChildProcess>(
            argv, topology->client().name(),
            topology->directory() + "/rpcclient" + std::to_string(port) + ".log"));
    }
    hxtest::CommandResult inClient(const std::vector<std::string>& argv) {
        std::vector<std::string> full = {"ip", "netns", "exec", topology->client().name()};
        full.insert(full.end(), argv.begin(), argv.end());
        return hxtest::runCommand(full);
    }

    // hx-rpc-client in the client namespace on `port`, towards `to`.
    void startClient(int port, const std::string& to, bool bind) {
        std::vector<std::string> argv = {HX_RPC_CLIENT_PATH,
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(port),
                                         "--to",
                                         to,
                                         "--rpc",
                                         "127.0.0.1:" + std::to_string(kRpcPort),
                                         "--game-id",
                                         "7"};
        if (bind) argv.push_back("--bind");
        clients.push_back(std::make_unique<hxtest::ChildProcess>(
            argv, topology->client().name(),
            topology->directory() + "/rpcclient" + std::to_string(port) + ".log"));
    }

    // curl through the client on `port`: the file as received. The engine
    // reads the request's Host (an address text becomes the destination), so
    // it names the server as a browser would.
    std::string fetch(int port, const std::string& path, const std::string& host) {
        const std::string out = topology->directory() + "/fetched.bin";
        std::remove(out.c_str());
        std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        hxtest::CommandResult result;
        // The client may still be starting.
        for (int attempt = 0; attempt < 50; ++attempt) {
            result = hxtest::runCommand({"ip", "netns", "exec", topology->client().name(), "curl", "-sS",
                                         "--fail", "-m", "120", "-H", "Host: " + host, "-o", out, url});
            if (result.exitCode != 7) break;
            ::usleep(100000);
        }
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return readFile(out);
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::vector<std::unique_ptr<hxtest::ChildProcess>> clients;
};

TEST_F(RpcScenario, CurlThroughTheRpcClientGetsLargeFilesLocallyAndThroughTheTunnel) {
    startRelay();
    startHelper();
    const std::string expected = bigFile();
    const struct {
        int port;
        const char* to;
        bool bind;
        const char* seenFrom;
    } cases[] = {
        {47104, Addr::tunnelServer, true, Addr::relay},
        {47101, Addr::server, false, Addr::client},
        {47102, Addr::tunnelServer, false, Addr::relay},
        {47103, Addr::server, true, Addr::client},
    };
    for (const auto& c : cases) startClient(c.port, std::string(c.to) + ":80", c.bind);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.to) + (c.bind ? " by bind request" : " by header"));
        const std::string got = fetch(c.port, "/rpc16.bin", c.to);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(topology->httpClientOf("/rpc16.bin"), c.seenFrom);
    }
    const std::string log = helper->log();
    EXPECT_NE(log.find("rpc tcp listen:127.0.0.1:47001"), std::string::npos);
    // With the default limits every tunnel flow after the first 50 MiB of
    // the game would crawl at 384 KiB/s.
    EXPECT_NE(log.find("upLimit:0, downLimit:0"), std::string::npos);
    std::string error;
    EXPECT_TRUE(helper->disconnect(error)) << error;
}

// The game's download bucket: 256 KiB/s after a 256 KiB burst. The tunnel
// flow's megabyte cannot arrive in under three seconds; a local flow is not
// limited. Only lower bounds on time: a slow machine cannot fail them.
TEST_F(RpcScenario, TheGamesDownloadLimitPacesTunnelFlowsOnly) {
    constexpr size_t kPacedSize = 1u << 20;
    std::ofstream(topology->directory() + "/www/paced.bin", std::ios::binary) << bigFile(kPacedSize);
    startRelay();
    startHelper({{"total_down_rate_limit", 256}}, {{"rate_capacity", 256 * 1024}});
    startClient(47111, std::string(Addr::tunnelServer) + ":80", false);
    startClient(47112, std::string(Addr::server) + ":80", false);
    const std::string expected = bigFile(kPacedSize);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(fetch(47111, "/paced.bin", Addr::tunnelServer) == expected);
    const auto tunnelTime = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(topology->httpClientOf("/paced.bin"), Addr::relay);
    EXPECT_GE(tunnelTime, 2500ms);

    EXPECT_TRUE(fetch(47112, "/paced.bin", Addr::server) == expected);
    EXPECT_EQ(topology->httpClientOf("/paced.bin"), Addr::client);
    EXPECT_NE(helper->log().find("upLimit:0, downLimit:256, capacity:262144"), std::string::npos);
}

TEST_F(RpcScenario, DatagramsAndEchoThroughTheRpcClientLocallyAndThroughTheTunnel) {
    startRelay();
    startHelper(json::object(), json::object(), true);
    const std::string dns = std::string(Addr::server) + ":53";
    startUdpClient(47201, dns, {});
    startUdpClient(47202, dns, {"--headerless"});
    startUdpClient(47203, std::string(Addr::tunnelServer) + ":" + std::to_string(Addr::udpEchoPort), {});
    const struct {
        int port;
        const char* name;
        const char* answer;
        const char* heardFrom;
    } lookups[] = {
        {47201, Addr::localName, Addr::server, Addr::client},
        {47201, Addr::tunnelName, Addr::tunnelServer, Addr::relay},
        {47202, Addr::localName, Addr::server, Addr::client},
        {47202, Addr::tunnelName, Addr::tunnelServer, Addr::relay},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(std::string(l.name) + " on " + std::to_string(l.port));
        hxtest::CommandResult dig;
        for (int attempt = 0; attempt < 3; ++attempt) {
            dig = inClient(
                {"dig", "+time=5", "+tries=1", "+short", "-p", std::to_string(l.port), "@127.0.0.1", l.name});
            if (dig.exitCode == 0 && !dig.output.empty()) break;
        }
        EXPECT_EQ(dig.exitCode, 0) << dig.output;
        EXPECT_EQ(dig.output, std::string(l.answer) + "\n");
        EXPECT_EQ(topology->dnsClientOf(l.name), l.heardFrom);
    }
    // 3000-byte datagrams to the echo behind the relay, back whole with the
    // echo's address and port in every reply header (the client checks).
    auto echo =
        inClient({HX_UDP_PINGPONG_PATH, "--client", "127.0.0.1:47203", "--count", "50", "--size", "3000"});
    EXPECT_EQ(echo.exitCode, 0) << echo.output;
    EXPECT_NE(echo.output.find("lost=0"), std::string::npos) << echo.output;

    // ICMP echo through the tunnel, and the gateway answered by the relay.
    auto ping = inClient({HX_RPC_CLIENT_PATH, "--ping", "--to", Addr::tunnelServer, "--rpc",
                          "127.0.0.1:" + std::to_string(kRpcPort), "--count", "50", "--game-id", "7"});
    EXPECT_EQ(ping.exitCode, 0) << ping.output;
    EXPECT_NE(ping.output.find("\"received\":50"), std::string::npos) << ping.output;
    auto gateway = inClient({HX_RPC_CLIENT_PATH, "--ping", "--to", "10.10.10.1", "--rpc",
                             "127.0.0.1:" + std::to_string(kRpcPort), "--count", "3", "--game-id", "7"});
    EXPECT_EQ(gateway.exitCode, 0) << gateway.output;
    std::string error;
    EXPECT_TRUE(helper->disconnect(error)) << error;
}

// Proxy-mode DNS: the first payload of a connection names its host. The
// header names A (the "local" server address); a Host or server name that the
// rules send through the tunnel is resolved there (once, the answer is
// remembered) and the flow goes to the answer B behind the relay; a "local"
// host stays at A without a query.
TEST_F(RpcScenario, SniffedHostsAreResolvedThroughTheTunnelAndTheFlowsFollowTheAnswer) {
    std::ofstream(topology->directory() + "/www/sniffed.txt") << "sniffed through the rpc client\n";
    const std::string directory = topology->directory();
    ASSERT_EQ(hxtest::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                  "-subj", std::string("/CN=") + Addr::tunnelName, "-keyout",
                                  directory + "/tls.key", "-out", directory + "/tls.crt"})
                  .exitCode,
              0);
    // The TLS server listens on B only: a flow left at A is refused.
    clients.push_back(std::make_unique<hxtest::ChildProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept", std::string(Addr::tunnelServer) + ":4433",
                                 "-cert", directory + "/tls.crt", "-key", directory + "/tls.key", "-www"},
        topology->server().name(), directory + "/s_server.log"));
    startRelay();
    startHelper(json::object(), {{"enableProxyModeDNS", true}}, true);
    startClient(47301, std::string(Addr::server) + ":80", false);
    startClient(47302, std::string(Addr::server) + ":4433", false);

    auto fetchAs = [&](const std::string& host) {
        hxtest::CommandResult result;
        for (int attempt = 0; attempt < 50; ++attempt) {
            result = inClient({"curl", "-sS", "--fail", "-m", "30", "-H", "Host: " + host,
                               "http://127.0.0.1:47301/sniffed.txt"});
            if (result.exitCode != 7) break;
            ::usleep(100000);
        }
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "sniffed through the rpc client\n");
        return topology->httpClientOf("/sniffed.txt");
    };
    auto queries = [&] {
        const std::string log = helper->log();
        size_t count = 0;
        for (size_t at = log.find("dns dst endpoint:"); at != std::string::npos;
             at = log.find("dns dst endpoint:", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(fetchAs(Addr::tunnelName), Addr::relay);
    EXPECT_EQ(fetchAs(Addr::tunnelName), Addr::relay);
    EXPECT_EQ(queries(), 1u) << "one query through the tunnel for two connections";
    EXPECT_EQ(fetchAs(Addr::localName), Addr::client);
    EXPECT_EQ(queries(), 1u);
    EXPECT_NE(helper->log().find(std::string("the domain:") + Addr::localName + " don't need reanalyze."),
              std::string::npos);

    // The server name of a ClientHello; the answer is remembered by now.
    hxtest::CommandResult tls;
    for (int attempt = 0; attempt < 50; ++attempt) {
        tls = inClient(
            {"sh", "-c",
             std::string("timeout 20 openssl s_client -brief -connect 127.0.0.1:47302 -servername ") +
                 Addr::tunnelName + " </dev/null"});
        if (tls.output.find("CONNECTION ESTABLISHED") != std::string::npos) break;
        ::usleep(200000);
    }
    EXPECT_NE(tls.output.find("CONNECTION ESTABLISHED"), std::string::npos) << tls.output;
    EXPECT_NE(helper->log().find(std::string("the sni is ") + Addr::tunnelName), std::string::npos);
    std::string error;
    EXPECT_TRUE(helper->disconnect(error)) << error;
}

}  // namespace

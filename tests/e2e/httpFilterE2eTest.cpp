// The HTTP-filter path end to end: the helper in the client namespace with
// the filter's domains set and the host learnt from the first payload, the
// stand-in service reading the configuration the engine wrote and handing
// each flow back behind its header, and curl fetching from the HTTP server
// "local" (the server sees the client's uplink address) or through the relay
// (it sees the relay), or being refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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

constexpr const char* kPassword = "pw-Filter-93d1";
constexpr const char* kUser = "alice&3&7&SN-0001";
constexpr size_t kFileSize = 5u << 20;
constexpr const char* kFile = "/filter5m.bin";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string bigFile() {
    std::string text(kFileSize, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7 + i / 4093) % 26);
    return text;
}

class HttpFilterScenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        std::ofstream(topology->directory() + "/www" + kFile, std::ios::binary) << bigFile();
        stateBefore = topology->clientState();
    }
    void TearDown() override {
        if (HasFailure() && helper) {
            const std::string log = helper->log();
            std::cout << "[ helper log ]\n" << log.substr(log.size() > 200000 ? log.size() - 200000 : 0);
        }
        if (HasFailure() && relay) std::cout << "[ relay ]\n" << relay->output();
        if (HasFailure()) std::cout << "[ http-filter ]\n" << readFile(filterLog());
        filter.reset();
        helper.reset();
        relay.reset();
        topology.reset();
    }

    std::string filterLog() const { return topology->directory() + "/http-filter.log"; }
    std::string configPath() const { return topology->directory() + "/helper/state/http-filter.json"; }

    void startRelay() {
        relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, topology->relay().name(),
            hxtest::E2eTopology::relayArguments(kUser, kPassword));
    }

    // The stand-in service, waiting for the configuration the helper writes.
    void startFilter() {
        filter = std::make_unique<hxtest::ChildProcess>(
            std::vector<std::string>{HX_HTTP_FILTER_PATH, "--config", configPath(), "--wait-ms", "90000",
                                     "--action", "a.test=local", "--action", "b.test=tunnel", "--action",
                                     "c.test=block"},
            topology->client().name(), filterLog());
    }

    // The helper process, in the same directory as any earlier one.
    void launchHelper() {
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                         topology->directory() + "/helper",
                                                         topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
    }

    void startHelper() {
        launchHelper();
        std::string error;
        json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
        auto& game = acc["customProfile"]["hxproxy_game_config"];
        game["enableProxyModeDNS"] = true;
        game["superProxy"] = {{"logLevel", "INFO"}, {"domains", json::array({"a.test", "b.test", "c.test"})}};
        json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        // What the service is told to do with each host; the stand-in takes
        // its actions from its own table.
        json routes = json::array();
        for (const auto& [host, type] :
             {std::pair{"a.test", "local"}, {"b.test", "tunnel"}, {"c.test", "block"}})
            routes.push_back({{"match", json::array({{{"host", json::array({host})}}})},
                              {"handle", json::array({{{"handler", "filter_proxy"}, {"type", type}}})}});
        cn2["http_filter"] = {{"httpFilterService", {{"routes", routes}}}};
        ASSERT_TRUE(helper->startConfig(acc, cn2, error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED") << helper->log();
    }

    hxtest::CommandResult inClient(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", topology->client().name()});
        return hxtest::runCommand(argv);
    }

    // curl for `host` (resolved to the server) into a file; curl's result.
    hxtest::CommandResult fetch(const std::string& host, const std::string& path,
                                const std::string& out) const {
        return inClient({"curl", "-sS", "--fail", "-m", "60", "--resolve", host + ":80:" + Addr::server, "-o",
                         out, "http://" + host + path});
    }

    // The stand-in's logged events of `kind` for `host`.
    std::vector<json> filterEvents(const std::string& kind, const std::string& host) const {
        std::vector<json> found;
        std::istringstream lines(readFile(filterLog()));
        std::string line;
        while (std::getline(lines, line)) {
            json event = json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == kind && event.value("host", "") == host)
                found.push_back(std::move(event));
        }
        return found;
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::unique_ptr<hxtest::ChildProcess> filter;
    std::string stateBefore;
};

TEST_F(HttpFilterScenario, TheServiceSendsEachHostLocalThroughTheTunnelOrNowhere) {
    startRelay();
    startHelper();
    startFilter();

    // The stand-in found the engine's configuration: the service's own port
    // and the engine's upstream port, both on loopback.
    ASSERT_TRUE(hxtest::waitFor(
        [&] { return readFile(filterLog()).find("\"listening\"") != std::string::npos; }, 60s, 50ms))
        << readFile(filterLog());
    const json config = json::parse(readFile(configPath()), nullptr, false);
    ASSERT_TRUE(config.is_object());
    const auto& server = config["apps"]["layer4"]["servers"]["httpProxyServer"];
    EXPECT_EQ(server["listen"], json::array({"127.0.0.1:49253"}));
    EXPECT_EQ(server["routes"][2]["handle"][0]["upstreams"][0]["dial"], "127.0.0.1:49252");

    const std::string expected = readFile(topology->directory() + "/www" + kFile);
    ASSERT_EQ(expected.size(), kFileSize);
    struct Case {
        const char* host;
        const char* action;
        const char* seenBy;
    };
    for (const Case& c : {Case{"a.test", "local", Addr::client}, Case{"b.test", "tunnel", Addr::relay}}) {
        SCOPED_TRACE(c.host);
        const std::string out = topology->directory() + "/" + c.host + ".out";
        auto r = fetch(c.host, kFile, out);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        const std::string got = readFile(out);
        EXPECT_TRUE(got == expected) << "size " << got.size();
        EXPECT_EQ(topology->httpClientOf(kFile), c.seenBy);
        const auto flows = filterEvents("flow", c.host);
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(flows[0]["action"], c.action);
        // The manager's session for the flow, typed by the service's action.
        EXPECT_NE(helper->log().find(std::string("create http tcp session:") + Addr::server +
                                     ":80, type:" + c.action),
                  std::string::npos);
    }

    // "block": the engine closes the flow the service handed back, makes no
    // session, and the server hears nothing.
    auto blocked = fetch("c.test", "/blocked.txt", topology->directory() + "/c.test.out");
    EXPECT_NE(blocked.exitCode, 0) << blocked.output;
    EXPECT_TRUE(hxtest::waitFor([&] { return !filterEvents("closed", "c.test").empty(); }, 30s, 50ms));
    ASSERT_EQ(filterEvents("flow", "c.test").size(), 1u);
    EXPECT_EQ(filterEvents("closed", "c.test")[0]["down"], 0);
    EXPECT_EQ(topology->httpClientOf("/blocked.txt"), "");
    EXPECT_NE(helper->log().find("action:block"), std::string::npos);
    EXPECT_EQ(helper->log().find("create http tcp session:" + std::string(Addr::server) + ":80, type:block"),
              std::string::npos);

    // Stopped: the upstream port refuses, and the configuration is gone.
    std::string error;
    const size_t seen = helper->statuses().size();
    ASSERT_TRUE(helper->disconnect(error)) << error;
    EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE")
        << helper->log();
    EXPECT_EQ(topology->clientState(), stateBefore);
    auto refused = inClient({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/49252"});
    EXPECT_NE(refused.exitCode, 0) << "the upstream port still accepts";
    EXPECT_FALSE(std::filesystem::exists(configPath()));
    EXPECT_EQ(helper->closeAndWait(), 0) << helper->log();
}

// A run killed while filtering: when the helper starts again, the
// configuration that run wrote is gone before the first call, the run's
// addresses and routes are undone, and a resolv.conf the network rewrote
// meanwhile stays as the network wrote it.
TEST_F(HttpFilterScenario, AKilledRunLeavesNothingOnceTheHelperStartsAgain) {
    startRelay();
    startHelper();
    ASSERT_TRUE(hxtest::waitFor([&] { return std::filesystem::exists(configPath()); }, 30s, 50ms))
        << helper->log();
    EXPECT_EQ(helper->kill(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(configPath()));

    const std::string initial = hxtest::E2eTopology::initialResolvConf();
    ASSERT_TRUE(stateBefore.ends_with(initial)) << stateBefore;
    const std::string renewed = "# the network's new lease\nnameserver 192.0.2.53\n";
    const std::string resolv = topology->clientResolvConf();
    std::ofstream(resolv + ".lease") << renewed;
    ASSERT_EQ(std::rename((resolv + ".lease").c_str(), resolv.c_str()), 0);

    launchHelper();
    EXPECT_FALSE(std::filesystem::exists(configPath()));
    EXPECT_EQ(topology->clientState(), stateBefore.substr(0, stateBefore.size() - initial.size()) + renewed);
    EXPECT_NE(helper->log().find("removed the HTTP-filter configuration a previous run left"),
              std::string::npos);
    EXPECT_EQ(helper->closeAndWait(), 0) << helper->log();
}

}  // namespace

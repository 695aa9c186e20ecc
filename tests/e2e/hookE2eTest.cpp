// Hook mode end to end: the helper started in the client namespace in
// acceleration mode 7, logged in to hx-relay. No tun comes up; a user's
// program reaches the engine because its web connections are redirected to
// the engine's loopback listeners (an nftables redirect for the user's own
// sockets, as a hook outside the engine would do). The host each connection
// names is looked up through the tunnel, and the flow takes the path the
// rules give the answer: the servers see the relay's address or the client's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Hook-41c9";
constexpr const char* kUser = "alice&3&7&SN-0001";
// The user whose program is hooked; the helper runs as root and its own
// connections are left alone.
constexpr const char* kUserId = "65534";
constexpr int kHttpListener = 10080;
constexpr int kHttpsListener = 10443;
constexpr const char* kBigFile = "big.bin";
constexpr size_t kBigSize = 4u << 20;

class HookScenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        topology->startHttpsServer();
        stateBefore = topology->clientState();
        relay = std::make_unique<hxtest::RelayProcess>(HX_RELAY_PATH, topology->relay().name(),
                                                       hxtest::E2eTopology::relayArguments(kUser, kPassword));
        // The user's program writes where the user may, and reads the CA.
        userDir = topology->directory() + "/user";
        std::filesystem::create_directories(userDir);
        ::chmod(userDir.c_str(), 0777);
        caFile = userDir + "/ca.pem";
        std::filesystem::copy_file(hxtest::TestCertificates::perRun().caFile(), caFile);
        ::chmod(caFile.c_str(), 0644);
    }
    void TearDown() override {
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << hxtest::logTail(helper->log(), 400);
        if (HasFailure() && relay) std::cout << hxtest::E2eTopology::relayReport(*relay);
        helper.reset();
        relay.reset();
        topology.reset();
    }

    void startHelper() {
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, topology->client().name(),
                                                         topology->directory() + "/helper",
                                                         topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
        json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", kPassword}, {"LOG_LEVEL", "DEBUG"}});
        acc["client"]["mode"] = 7;
        json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        cn2["divert"]["dns"]["servers"][0]["domains"].push_back(Addr::webName);
        cn2["divert"]["routing"]["rules"].push_back({{"outTag", "tunnel"},
                                                     {"domain", {Addr::webName}},
                                                     {"outboundTag", "tunnel"},
                                                     {"domains", {std::string("full:") + Addr::webName}}});
        ASSERT_TRUE(helper->startConfig(acc, cn2, error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s), "CONNECTED");
        ASSERT_TRUE(relay->log().waitFor("auth", {{"result", "success"}, {"user", kUser}}));
        ASSERT_TRUE(hxtest::waitFor(
            [&] {
                const std::string sockets = topology->inClient({"ss", "-Hlnt"}).output;
                return sockets.find("127.0.0.1:" + std::to_string(kHttpListener) + " ") != std::string::npos &&
                       sockets.find("127.0.0.1:" + std::to_string(kHttpsListener) + " ") != std::string::npos;
            },
            20s, 100ms))
            << topology->inClient({"ss", "-Hlnt"}).output;
    }

    // The hook: the user's connections to web ports go to the listeners.
    void hookUserConnections() {
        const auto& client = topology->client();
        client.exec({"nft", "add", "table", "ip", "userhook"});
        client.exec({"nft", "add chain ip userhook output { type nat hook output priority -100 ; }"});
        for (const auto& [port, listener] : {std::pair{80, kHttpListener}, std::pair{443, kHttpsListener}})
            client.exec({"nft", "add rule ip userhook output meta skuid " + std::string(kUserId) + " tcp dport " +
                                    std::to_string(port) + " redirect to :" + std::to_string(listener)});
    }

    // curl as the user in the client namespace, the body written to a file.
    hxtest::CommandResult fetch(const std::string& url, const std::string& out) const {
        return topology->inClient({"setpriv", "--reuid", kUserId, "--regid", kUserId, "--clear-groups", "curl",
                                   "-sS", "--fail", "-m", "120", "--cacert", caFile, "-o", out, url});
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore, userDir, caFile;
};

TEST_F(HookScenario, HookedConnectionsTakeThePathTheirHostsAnswerNames) {
    const std::string big = hxtest::E2eTopology::patterned(kBigSize);
    std::ofstream(topology->directory() + "/www/" + kBigFile, std::ios::binary) << big;
    ASSERT_NO_FATAL_FAILURE(startHelper());
    // Hook mode brings no tun up and leaves the routes and resolver alone.
    EXPECT_EQ(topology->clientState(), stateBefore);
    hookUserConnections();
    const std::string out = userDir + "/fetched";

    // A name in the tunnelled prefix: its lookup and the flow cross the
    // relay. The program's own lookup came first, from the client.
    auto fetched = fetch("http://" + std::string(Addr::tunnelName) + "/" + kBigFile, out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_TRUE(hxtest::E2eTopology::readWhole(out) == big)
        << "size " << hxtest::E2eTopology::readWhole(out).size();
    EXPECT_EQ(topology->httpClientOf("/" + std::string(kBigFile)), Addr::relay);
    EXPECT_EQ(topology->dnsClientOf(Addr::tunnelName), Addr::relay);

    // TLS, by the name the ClientHello carries.
    std::filesystem::remove(out);
    fetched = fetch("https://" + std::string(Addr::webName) + "/tunnel.txt", out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("tunnel.txt"));
    EXPECT_EQ(topology->httpsClientOf("/tunnel.txt"), Addr::relay);
    EXPECT_EQ(topology->dnsClientOf(Addr::webName), Addr::relay);

    // A hooked connection has a name, not an address: the divert the answer
    // is given for the name decides its path. No rule names this one, so it
    // leaves directly although its address is in the tunnelled prefix.
    std::filesystem::remove(out);
    fetched = fetch("http://" + std::string(Addr::unruledName) + "/tunnel.txt", out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("tunnel.txt"));
    EXPECT_EQ(topology->httpClientOf("/tunnel.txt"), Addr::client);
    EXPECT_EQ(topology->dnsClientOf(Addr::unruledName), Addr::relay);

    // A name whose answer no rule tunnels: looked up through the tunnel (its
    // zone's rule), then fetched from the client's own address.
    std::filesystem::remove(out);
    fetched = fetch("http://" + std::string(Addr::localName) + "/local.txt", out);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(hxtest::E2eTopology::readWhole(out), hxtest::E2eTopology::fileText("local.txt"));
    EXPECT_EQ(topology->httpClientOf("/local.txt"), Addr::client);
    EXPECT_EQ(topology->dnsClientOf(Addr::localName), Addr::relay);

    std::string error;
    const size_t seen = helper->statuses().size();
    ASSERT_TRUE(helper->disconnect(error)) << error;
    EXPECT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE");
    // The listeners are gone with the run: a hooked connection is refused.
    const std::string sockets = topology->inClient({"ss", "-Hlnt"}).output;
    EXPECT_EQ(sockets.find(":" + std::to_string(kHttpListener) + " "), std::string::npos) << sockets;
    EXPECT_EQ(sockets.find(":" + std::to_string(kHttpsListener) + " "), std::string::npos) << sockets;
    EXPECT_EQ(fetch("http://" + std::string(Addr::tunnelName) + "/tunnel.txt", out).exitCode, 7);
    EXPECT_EQ(topology->clientState(), stateBefore);
    EXPECT_EQ(helper->log().find(kPassword), std::string::npos);
    EXPECT_EQ(helper->closeAndWait(), 0);
}

}  // namespace

// The helper as the long-lived daemon it is: session after session of
// start/curl/stop cycles against the real relay, and nothing left behind by
// any of them: no descriptor, no leaked memory at exit, no address, route or
// resolver change in the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <sstream>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-Soak-41c9";
constexpr const char* kUser = "alice&3&7&SN-0001";
constexpr int kSessions = 5;
constexpr int kCyclesPerSession = 4;

// The descriptors by kind ("socket", "anon_inode:[eventfd]", a path), so a
// failure says what was left behind.
std::string byKind(const std::vector<std::string>& descriptors) {
    std::map<std::string, int> kinds;
    for (const auto& target : descriptors) {
        const auto bracket = target.find(":[");
        const bool numbered = bracket != std::string::npos &&
                              target.find_first_not_of("0123456789]", bracket + 2) == std::string::npos;
        ++kinds[numbered ? target.substr(0, bracket) : target];
    }
    std::ostringstream out;
    for (const auto& [kind, count] : kinds) out << "  " << count << " " << kind << "\n";
    return out.str();
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
        stateBefore = topology->clientState();
        relay = std::make_unique<hxtest::RelayProcess>(HX_RELAY_PATH, topology->relay().name(),
                                                       hxtest::E2eTopology::relayArguments(kUser, kPassword));
    }
    void TearDown() override {
        if (HasFailure() && helper) std::cout << "[ helper log ]\n" << hxtest::logTail(helper->log(), 200);
        if (HasFailure() && relay) std::cout << hxtest::E2eTopology::relayReport(*relay, 5000);
        helper.reset();
        relay.reset();
        topology.reset();
    }

    // One cycle: start, a fetch through the relay, stop; the namespace as it was.
    void cycle(int number) {
        std::string error;
        size_t seen = helper->statuses().size();
        ASSERT_TRUE(helper->startConfig(acc, cn2, error)) << error;
        ASSERT_EQ(helper->waitForEvent({"CONNECTED", "IDLE"}, 60s, seen), "CONNECTED") << "cycle " << number;

        // A path of its own per cycle, so the server's log names this fetch.
        const std::string path = "/tunnel.txt?cycle=" + std::to_string(number);
        auto fetched =
            hxtest::runCommand({"ip", "netns", "exec", topology->client().name(), "curl", "-sS", "--fail",
                                "-m", "10", std::string("http://") + Addr::tunnelServer + path});
        EXPECT_EQ(fetched.exitCode, 0) << fetched.output;
        EXPECT_EQ(fetched.output, hxtest::E2eTopology::fileText("tunnel.txt")) << "cycle " << number;
        EXPECT_EQ(topology->httpClientOf(path), Addr::relay)
            << "cycle " << number << " went through the relay";

        seen = helper->statuses().size();
        ASSERT_TRUE(helper->disconnect(error)) << error;
        ASSERT_EQ(helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen), "IDLE")
            << "cycle " << number;
        EXPECT_EQ(topology->clientState(), stateBefore) << "cycle " << number << " restored the namespace";
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<hxtest::HelperProcess> helper;
    std::string stateBefore;
    const json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                         {{"PASSWORD", kPassword}, {"LOG_LEVEL", "INFO"}});
    const json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
};

TEST_F(Soak, SessionsOfStartStopCyclesLeaveNoDescriptorLeakOrSystemChangeBehind) {
    const auto began = std::chrono::steady_clock::now();
    int number = 0;
    for (int session = 0; session < kSessions; ++session) {
        // Each session starts a fresh helper whose own log says how it ended.
        helper = std::make_unique<hxtest::HelperProcess>(
            HX_HELPER_PATH, topology->client().name(),
            topology->directory() + "/helper" + std::to_string(session), topology->clientResolvConf());
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;

        std::vector<std::string> afterFirst;
        for (int c = 0; c < kCyclesPerSession; ++c) {
            cycle(++number);
            if (HasFatalFailure()) return;
            if (c == 0) afterFirst = helper->settledDescriptors();
        }
        const auto afterLast = helper->settledDescriptors();
        EXPECT_EQ(afterLast.size(), afterFirst.size())
            << "session " << session << ", after the first cycle:\n"
            << byKind(afterFirst) << "after the last:\n"
            << byKind(afterLast);

        // The caller leaves: the helper exits on its own, and cleanly.
        EXPECT_EQ(helper->closeAndWait(60s), 0) << "session " << session;
        const std::string log = helper->log();
        for (const char* report : {"Sanitizer", "runtime error"}) {
            const auto at = log.find(report);
            EXPECT_EQ(at, std::string::npos) << "session " << session << ":\n" << log.substr(at, 30000);
        }
        EXPECT_EQ(topology->clientState(), stateBefore) << "session " << session;
    }
    std::cout
        << "[ soak ] " << kSessions << " sessions, " << number << " cycles in "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
        << " s" << std::endl;
}

}  // namespace

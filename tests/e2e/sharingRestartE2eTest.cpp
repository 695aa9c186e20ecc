// A sharing run's LAN alias and IP forwarding against a crash: the sharing
// tun input run as the helper's engine runs it, in a test namespace, killed
// while sharing, then the helper started again in that namespace with the
// same state directory. A clean stop puts both back itself and leaves no
// record for the next start to act on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/childProcess.h"
#include "tests/support/twoNamespaces.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kResolv = "# the namespace's resolver\nnameserver 192.0.2.1\n";

std::string readFile(const std::string& path) {
    return hxtest::E2eTopology::readWhole(path);
}

class SharingRestart : public hxtest::TwoNamespaceTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        makeNetwork();
        char tmpl[] = "/tmp/hxsharing-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream(resolv) << kResolv;
        ns->sysctl("net.ipv4.ip_forward", "0");
        hostForwarding = readFile("/proc/sys/net/ipv4/ip_forward");
    }
    void TearDown() override {
        if (HasFailure()) {
            if (helper) std::cout << "[ helper log ]\n" << hxtest::logTail(helper->log(), 100);
            std::cout << "[ sharing run ]\n" << readFile(dir + "/sharing.log");
        }
        sharing.reset();
        helper.reset();
        if (!dir.empty()) {
            // The machine's own forwarding is never touched.
            EXPECT_EQ(readFile("/proc/sys/net/ipv4/ip_forward"), hostForwarding);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        TwoNamespaceTest::TearDown();
    }

    // What a sharing run changes, and what the tun it brings up leaves.
    std::string state() const {
        return ns->exec({"ip", "-4", "-o", "addr", "show"}) + ns->exec({"ip", "-4", "route", "show"}) +
               readFile(resolv) + forwarding();
    }
    std::string forwarding() const { return ns->exec({"cat", "/proc/sys/net/ipv4/ip_forward"}); }
    bool aliased() const {
        return ns->exec({"ip", "-4", "-o", "addr", "show", "dev", pair.nameA}).find("inet 10.5.0.1/24") !=
               std::string::npos;
    }
    std::string record() const { return dir + "/helper/state/share-undo"; }

    // The sharing run, with the options the helper gets and its state
    // directory; true once it shares, its tun up.
    bool startSharing() {
        std::filesystem::create_directories(dir + "/helper/state");
        sharing = std::make_unique<hxtest::ChildProcess>(
            std::vector<std::string>{HX_SHARE_RUN_PATH, "--state-dir=" + dir + "/helper/state",
                                     "--resolv-conf=" + resolv},
            ns->name(), dir + "/sharing.log");
        return hxtest::waitFor(
            [&] {
                return readFile(dir + "/sharing.log").find("sharing on " + pair.nameA) != std::string::npos &&
                       forwarding() == "1\n" && aliased();
            },
            60s, 50ms);
    }
    void startHelper() {
        std::filesystem::remove(dir + "/helper/helper.log");
        helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, ns->name(), dir + "/helper", resolv);
        std::string error;
        ASSERT_TRUE(helper->start(error)) << error;
    }

    std::string dir, hostForwarding;
    std::unique_ptr<hxtest::ChildProcess> sharing;
    std::unique_ptr<hxtest::HelperProcess> helper;
};

// The forwarding value of before the run comes back, off or on.
TEST_F(SharingRestart, AKilledSharingRunLeavesNoForwardingOrAliasOnceTheHelperStartsAgain) {
    for (const char* value : {"0", "1"}) {
        SCOPED_TRACE(std::string("forwarding before the run: ") + value);
        ns->sysctl("net.ipv4.ip_forward", value);
        const std::string before = state();
        ASSERT_TRUE(startSharing()) << state();
        sharing->signal(SIGKILL);
        ASSERT_TRUE(hxtest::waitFor([&] { return !sharing->running(); }, 20s));
        ASSERT_EQ(forwarding(), "1\n") << "the killed run left it";
        ASSERT_TRUE(aliased()) << "the killed run left it";

        startHelper();
        EXPECT_EQ(state(), before);
        EXPECT_FALSE(std::filesystem::exists(record()));
        EXPECT_NE(helper->log().find("restored the IP forwarding and LAN alias a previous sharing run left"),
                  std::string::npos)
            << helper->log();
        EXPECT_EQ(helper->closeAndWait(), 0);
        helper.reset();
    }
}

// A clean stop restores both itself; the next start finds nothing to undo and
// leaves a forwarding switched on since as it is.
TEST_F(SharingRestart, ACleanStopLeavesNothingForTheNextStart) {
    const std::string before = state();
    ASSERT_TRUE(startSharing()) << state();
    EXPECT_EQ(sharing->stop(), 0);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(std::filesystem::exists(record()));

    ns->sysctl("net.ipv4.ip_forward", "1");
    const std::string afterwards = state();
    startHelper();
    EXPECT_EQ(state(), afterwards);
    EXPECT_EQ(helper->log().find("a previous sharing run left"), std::string::npos);
    EXPECT_EQ(helper->closeAndWait(), 0);
}

}  // namespace

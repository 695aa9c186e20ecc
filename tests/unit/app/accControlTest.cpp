// The acceleration process manager's status machine, duration timer and stops, and the attempt and
// quality reports against the reference back end on loopback, in virtual time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "KRLog/Classes/krLogManager.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Services/lmAccConfigManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "app/Services/privilegedHelperManager.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"
#include "tests/unit/KRLog/krLogLineDecrypt.h"

using namespace hxapp;
using appkit::MainQueue;
using appkit::NSUserDefaults;
using nlohmann::json;

namespace {

// This credential is registered with the backend and set on the user, so the reports authenticate
// as a known user.
constexpr char kCredential[] = "cred-acc";

using hxtest::pumpUntil;
using hxtest::pumpWithRealTime;

// A delegate that records every callback in order. SetUp registers it twice to show that a
// duplicate registration still yields one call per change.
struct Recorder : AcceleratorProcessManagerDelegate {
    std::vector<std::pair<EAcceleratorStatus, std::optional<std::int64_t>>> changes;
    std::vector<std::string> durations;
    int cancelled = 0;
    void accStatusChanged(EAcceleratorStatus s, std::optional<std::int64_t> code) override {
        changes.emplace_back(s, code);
    }
    void accAuthorizationCancelled() override { ++cancelled; }
    void accDurationChanged(const std::string& text) override { durations.push_back(text); }
};

class AccControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainQueue::reset();
        dir = std::filesystem::temp_directory_path() / ("hx-acc-control-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        hxtest::BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<hxtest::BackendServer>(options);
        server->addUser(kCredential, json{{"uid", "20001"}, {"phone", "13800000001"}});
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setObject(QString::fromStdString(server->baseURL()), LMHttpRequestManager::kBaseURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        LMHttpRequestManager::shared().reloadSettings();
        // Removes the stored upload state, the group id and the start time, so values from an
        // earlier test or run cannot change the report bodies.
        for (const char* key :
             {LMDataUploadManager::kLastChooseLineNodeID, LMDataUploadManager::kLastAccAppNo,
              LMDataUploadManager::kAccQualityStartTime, LMDataUploadManager::kRecentAccNodeIP,
              LMDataUploadManager::kDataUploadisNetWork, LMAccConfigManager::kGroupIdKey,
              AcceleratorProcessManager::kGameAccStartTime})
            defaults.removeObjectForKey(key);
        LMUserInfoModel user;
        user.uid = "20001";
        user.authAccount = "acc01";
        user.login_credential = kCredential;
        LMUserManager::shared().userInfo = user;

        // Every helper path names a file that does not exist, so the manager runs without a
        // privileged helper.
        HelperPaths paths;
        paths.socketPath = (dir / "none.sock").string();
        paths.toolPath = (dir / "no-tool").string();
        paths.bundledHelper = (dir / "no-helper").string();
        helper = std::make_unique<PrivilegedHelperManager>(paths);
        manager = std::make_unique<AcceleratorProcessManager>(*helper, (dir / "channel").string(), defaults);
        // The wall clock reads wallNow, so stored start times and durations can be set exactly.
        manager->wallClock = [this] { return wallNow; };
        recorder = std::make_shared<Recorder>();
        manager->addDelegate(recorder);
        // Added twice on purpose: the status test expects one callback per change despite both
        // registrations.
        manager->addDelegate(recorder);
    }
    // The manager is destroyed before the helper it was built with, and the user is cleared before
    // the server goes.
    void TearDown() override {
        manager.reset();
        helper.reset();
        MainQueue::reset();
        LMUserManager::shared().userInfo.reset();
        server.reset();
        std::filesystem::remove_all(dir);
    }
    // Feeds one message, then moves virtual time on by 0.1 s and runs what is due. Callbacks
    // posted to the main queue have therefore run before the test checks them.
    void status(json payload) {
        manager->handleStatusMessage(payload);
        MainQueue::advance(0.1);
        MainQueue::drain();
    }
    std::vector<hxtest::BackendRequestRecord> requestsTo(const std::string& path) {
        std::vector<hxtest::BackendRequestRecord> out;
        for (auto& r : server->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    std::filesystem::path dir;
    std::unique_ptr<hxtest::BackendServer> server;
    std::unique_ptr<PrivilegedHelperManager> helper;
    std::unique_ptr<AcceleratorProcessManager> manager;
    std::shared_ptr<Recorder> recorder;
    // The 0.25 s fraction shows that the stored start keeps its fraction while the duration is
    // read back in whole seconds.
    double wallNow = 1'700'000'000.25;
};

// A fresh application whose first log line is a helper's: empty when that line is in the VPN log.
std::string firstHelperLineDifferences() {
    // Builds a manager only so that the first log line of this process comes from appendHelperLog.
    // The first line of the VPN log is then decrypted with the manager's line key and IV and must
    // end with the helper's text after the bracketed prefix.
    PrivilegedHelperManager helper{HelperPaths{}};
    AcceleratorProcessManager manager(helper, std::string(), NSUserDefaults::standardUserDefaults());
    AcceleratorProcessManager::appendHelperLog(json{{"message", "engine: first line"}});
    std::string text;
    KRLogManager::getVpnLog([&](const std::string& t) { text = t; });
    std::string plain =
        hxtest::decryptLine(text.substr(0, text.find('\n')), KRLogManager::kLineKey, KRLogManager::kLineIV);
    const std::string tail = "]:engine: first line";
    // plain must be longer than the tail, so that some prefix exists before it.
    if (plain.size() > tail.size() && plain.compare(plain.size() - tail.size(), tail.size(), tail) == 0)
        return {};
    return "VPN log \"" + text + "\" starts with \"" + plain + "\"\n";
}

// _Exit skips the removal of the isolated home the program made for itself.
void removeOwnIsolatedHome() {
    // The isolated home is the parent of XDG_CONFIG_HOME, and it is removed only when its name
    // starts with hx-confighome-, so no other folder is deleted.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (!config) return;
    const std::filesystem::path home = std::filesystem::path(config).parent_path();
    std::error_code ignored;
    if (home.filename().string().rfind("hx-confighome-", 0) == 0) std::filesystem::remove_all(home, ignored);
}

TEST(AccFreshApplication, AHelperLineArrivingFirstLandsInTheVpnLog) {
    // The log manager sets the logs up once per process: the case runs in the program started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe death-test style re-executes the test program for the child, giving a process
    // whose log manager has not yet set anything up. _Exit skips destructors and exit handlers.
    // The result travels in the exit code, since stderr is matched against an empty pattern.
    EXPECT_EXIT(
        {
            const std::string differences = firstHelperLineDifferences();
            std::fputs(differences.c_str(), stderr);
            removeOwnIsolatedHome();
            std::_Exit(differences.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Helper numbers 3, 1 and 4 map to connecting, on and disconnecting, while 0, 2, 5, -1 and 99 all
// map to off. The sequence alternates so every case is a real change and must cause exactly one
// delegate call.
TEST_F(AccControlTest, HelperStatusNumbersMapToTheApplicationsStatus) {
    struct Case {
        std::int64_t helperStatus;
        EAcceleratorStatus expected;
    };
    const Case cases[] = {{3, EAcceleratorStatus::connecting},
                          {1, EAcceleratorStatus::on},
                          {4, EAcceleratorStatus::disconnecting},
                          {0, EAcceleratorStatus::off},
                          {3, EAcceleratorStatus::connecting},
                          {2, EAcceleratorStatus::off},
                          {1, EAcceleratorStatus::on},
                          {5, EAcceleratorStatus::off},
                          {1, EAcceleratorStatus::on},
                          {-1, EAcceleratorStatus::off},
                          {1, EAcceleratorStatus::on},
                          {99, EAcceleratorStatus::off}};
    for (const Case& c : cases) {
        recorder->changes.clear();
        // The code 7 must be passed on unchanged with the new status.
        status({{"status", c.helperStatus}, {"code", 7}});
        EXPECT_EQ(manager->status, c.expected) << c.helperStatus;
        ASSERT_EQ(recorder->changes.size(), 1u) << c.helperStatus << ": one call despite two registrations";
        EXPECT_EQ(recorder->changes[0].first, c.expected);
        EXPECT_EQ(recorder->changes[0].second, 7);
    }
    // Not a status message: nothing changes.
    recorder->changes.clear();
    // A null message, an empty object, a string or fractional status and a message without status
    // are all ignored. The status stays off from the last case, 99.
    for (json bad : {json(), json::object(), json{{"status", "1"}}, json{{"status", 1.5}}, json{{"code", 1}}})
        status(bad);
    EXPECT_TRUE(recorder->changes.empty());
    EXPECT_EQ(manager->status, EAcceleratorStatus::off);
    // No event name and no code.
    status({{"status", 1}});
    ASSERT_EQ(recorder->changes.size(), 1u);
    EXPECT_EQ(recorder->changes[0].second, std::nullopt);
}

// A repeat of the current status calls no delegate, but its CONNECTED event still sets
// isAccSuccess.
TEST_F(AccControlTest, RepeatedStatusCallsNoDelegateButStillActsOnItsEvent) {
    status({{"status", 1}});
    EXPECT_FALSE(manager->isAccSuccess);
    recorder->changes.clear();
    status({{"status", 1}, {"eventName", "CONNECTED"}});
    EXPECT_TRUE(recorder->changes.empty());
    EXPECT_TRUE(manager->isAccSuccess);

    // The first IDLE moves the status to off and calls the delegate once, and the second IDLE is a
    // repeat. isConnected is still set 0.95 s after the second message and cleared by 1.05 s.
    status({{"status", 2}, {"eventName", "IDLE"}});
    helper->isConnected = true;  // as after a check; the reset after "IDLE" clears it
    status({{"status", 2}, {"eventName", "IDLE"}});
    EXPECT_EQ(recorder->changes.size(), 1u);
    MainQueue::advance(0.85);
    EXPECT_TRUE(helper->isConnected);
    MainQueue::advance(0.1);
    EXPECT_FALSE(helper->isConnected);
    EXPECT_FALSE(manager->isAccSuccess) << "flags are cleared 0.5 s after off";
}

// Flags raised during the run are checked on both sides of their clearing. Counted from the IDLE
// message, they are still set 0.58 s later (0.1 in status plus 0.48) and cleared by 0.61 s.
TEST_F(AccControlTest, FlagsSurviveUntilHalfASecondAfterOff) {
    status({{"status", 3}});
    EXPECT_TRUE(manager->isStartContecting);
    status({{"status", 1}, {"eventName", "CONNECTED"}});
    // stopAcceleration(true) marks a user stop, and the following disconnecting status must not
    // clear it.
    manager->stopAcceleration(true);
    status({{"status", 4}});
    MainQueue::advance(1.0);  // the engine takes its time to stop
    status({{"status", 2}, {"eventName", "IDLE"}});
    EXPECT_TRUE(manager->isUserStop) << "delegates reacting to off can still read it";
    MainQueue::advance(0.48);
    EXPECT_TRUE(manager->isUserStop);
    MainQueue::advance(0.03);
    EXPECT_FALSE(manager->isUserStop);
    EXPECT_FALSE(manager->isStopAcc);
    EXPECT_FALSE(manager->isStartContecting);
    EXPECT_FALSE(manager->isAccSuccess);
}

// formatDuration truncates to whole seconds and clamps negatives to zero. 59.9 gives 00:00:59, and
// 3725 s is 1 h 2 min 5 s, giving 01:02:05. Hours are not capped at two digits.
TEST_F(AccControlTest, DurationTextAndTimer) {
    struct Case {
        double elapsed;
        const char* text;
    };
    for (const Case& c : {Case{0, "00:00:00"}, Case{59.9, "00:00:59"}, Case{3725, "01:02:05"},
                          Case{360000, "100:00:00"}, Case{-5, "00:00:00"}})
        EXPECT_EQ(AcceleratorProcessManager::formatDuration(c.elapsed), c.text) << c.elapsed;

    // Turning on starts the timer and stores the wall-clock start time under kGameAccStartTime.
    status({{"status", 1}});
    MainQueue::drain();
    ASSERT_FALSE(recorder->durations.empty()) << "the first tick comes at once";
    EXPECT_EQ(recorder->durations.back(), "00:00:00");
    // Stored with its fraction, read back in whole seconds.
    EXPECT_DOUBLE_EQ(NSUserDefaults::standardUserDefaults().objectForKey("kGameAccStartTime").toDouble(),
                     wallNow);
    // The start is read back in whole seconds, 1 700 000 000. After one tick the interval is 1 700
    // 003 725.25 minus 1 700 000 000, which is 3725.25, shown as 01:02:05.
    wallNow += 3725;
    MainQueue::advance(1.0);
    EXPECT_EQ(recorder->durations.back(), "01:02:05");
    EXPECT_NEAR(manager->accTimeInterval, 3725.25, 1e-6);
    // Disconnecting removes the start time: ticks then do nothing.
    status({{"status", 4}});
    // Comparing tick counts shows that no tick fires while disconnecting or after off.
    size_t ticks = recorder->durations.size();
    MainQueue::advance(3.0);
    EXPECT_EQ(recorder->durations.size(), ticks);
    status({{"status", 2}, {"eventName", "IDLE"}});
    MainQueue::advance(3.0);
    EXPECT_EQ(recorder->durations.size(), ticks);
}

// Without a helper, a user stop answers the disconnect reply at once and sends the quality report
// after one second of virtual time: nothing at 0.99 s, one request after 1.01 s.
TEST_F(AccControlTest, UserStopWithoutHelperStillReportsQualityAfterOneSecond) {
    // The stored network flag, node id and node IP feed the body. With the flag set, the account
    // carries the cn segment, and the id becomes line_node_id.
    NSUserDefaults::standardUserDefaults().setObject(true, LMDataUploadManager::kDataUploadisNetWork);
    NSUserDefaults::standardUserDefaults().setObject(QString("1234"),
                                                     LMDataUploadManager::kLastChooseLineNodeID);
    NSUserDefaults::standardUserDefaults().setObject(QString("9.8.7.6"),
                                                     LMDataUploadManager::kRecentAccNodeIP);
    manager->stopAcceleration(true);
    EXPECT_TRUE(manager->isStopAcc);
    EXPECT_TRUE(manager->isUserStop);
    bool answered = false;
    manager->onDisconnectReply([&answered] { answered = true; });
    MainQueue::drain();
    EXPECT_TRUE(answered) << "nothing to wait for without a helper";
    MainQueue::advance(0.99);
    // A real sleep plus event processing gives any request sent too early a chance to reach the
    // server before the absence check.
    QThread::msleep(50);
    QCoreApplication::processEvents();
    EXPECT_TRUE(requestsTo(LMDataUploadManager::kQualityReportPath).empty());
    MainQueue::advance(0.02);
    ASSERT_TRUE(server->waitForRequests(1));
    auto sent = requestsTo(LMDataUploadManager::kQualityReportPath);
    ASSERT_EQ(sent.size(), 1u);
    const json& body = sent[0].body;
    EXPECT_EQ(sent[0].violation, "");
    EXPECT_EQ(body["close_way"], (json{{"code", 1}, {"name", "NORMAL"}}));
    EXPECT_EQ(body["error_detail"], (json{{"error_code", 0}, {"error_msg", ""}}));
    // The account is authAccount, cn, the stored node id and 1, joined by hyphens.
    EXPECT_EQ(body["account"], "acc01-cn-1234-1");
    EXPECT_EQ(body["line_node_id"], 1234);
    EXPECT_EQ(body["client_to_frontnode"], (json{{"ip", "9.8.7.6"}}));
    EXPECT_EQ(body["group_id"], "") << "the quality report creates no group id";
    EXPECT_EQ(body["game"], 0);
    EXPECT_EQ(body["speed_mode"], (json{{"mode_code", 4}, {"mode_name", "hxproxy"}}));
    // No group id is stored either.
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults().stringForKey(LMAccConfigManager::kGroupIdKey));
}

// The account is authAccount, then cn when the network argument is true and shl otherwise, then
// the stored id and 1, joined by hyphens. line_node_id appears only when the stored id reads as an
// integer. So ab12 and nothing stored leave it out, while -7 is kept.
TEST_F(AccControlTest, AttemptReportBodies) {
    auto& defaults = NSUserDefaults::standardUserDefaults();
    struct Case {
        const char* stored;  // nullptr: nothing stored
        bool network;
        const char* account;
        std::optional<std::int64_t> lineNodeId;
    };
    const Case cases[] = {{"1234", false, "acc01-shl-1234-1", 1234},
                          {"ab12", true, "acc01-cn-ab12-1", std::nullopt},
                          {nullptr, false, "acc01-shl--1", std::nullopt},
                          {"-7", false, "acc01-shl--7-1", -7}};
    for (const Case& c : cases) {
        if (c.stored)
            defaults.setObject(QString(c.stored), LMDataUploadManager::kLastChooseLineNodeID);
        else
            defaults.removeObjectForKey(LMDataUploadManager::kLastChooseLineNodeID);
        QJsonObject body =
            LMDataUploadManager::tryReportBody(defaults, false, 4270, "连接失败", "1.2.3.4", c.network);
        EXPECT_EQ(body["account"].toString().toStdString(), c.account);
        EXPECT_EQ(body.contains("line_node_id"), c.lineNodeId.has_value());
        if (c.lineNodeId) {
            EXPECT_EQ(body["line_node_id"].toInteger(), *c.lineNodeId);
        }
        EXPECT_EQ(body["is_success"].toInt(), 0);
        EXPECT_EQ(body["error_detail"].toObject()["error_code"].toInteger(), 4270);
        EXPECT_EQ(body["error_detail"].toObject()["error_msg"].toString().toStdString(), "连接失败");
        // The network argument is also saved under kDataUploadisNetWork.
        EXPECT_EQ(defaults.boolForKey(LMDataUploadManager::kDataUploadisNetWork), c.network);
    }
    // A success body has is_success 1, error code 0, an empty front-node IP for a missing IP and
    // game 60. Building it also creates and stores a 36-character group id and a positive quality
    // start time.
    QJsonObject ok = LMDataUploadManager::tryReportBody(defaults, true, 0, "", std::nullopt, false);
    EXPECT_EQ(ok["is_success"].toInt(), 1);
    EXPECT_EQ(ok["error_detail"].toObject()["error_code"].toInteger(), 0);
    EXPECT_EQ(ok["client_to_frontnode"].toObject()["ip"].toString(), "");
    EXPECT_EQ(ok["game"].toInt(), 60);
    std::string group = ok["group_id"].toString().toStdString();
    EXPECT_EQ(group.size(), 36u) << "the attempt report creates the group id";
    EXPECT_EQ(defaults.stringForKey(LMAccConfigManager::kGroupIdKey), group);
    EXPECT_GT(defaults.objectForKey(LMDataUploadManager::kAccQualityStartTime).toDouble(), 0);
}

// After beginConnect only the first report of an attempt is sent, so the failure goes out and the
// later success is dropped. The 100 ms wait after the first request arrives gives a second one
// time to show up.
TEST_F(AccControlTest, OneAttemptReportPerAttempt) {
    LMDataUploadManager::beginConnect();
    LMDataUploadManager::submitTryReport(false, 4270, "x", std::nullopt, false);
    LMDataUploadManager::submitTryReport(true, 0, "", std::nullopt, false);
    ASSERT_TRUE(pumpUntil([&] { return requestsTo(LMDataUploadManager::kTryReportPath).size() >= 1; }));
    QThread::msleep(100);
    QCoreApplication::processEvents();
    auto sent = requestsTo(LMDataUploadManager::kTryReportPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["is_success"], 0);
    EXPECT_EQ(sent[0].violation, "");
}

// The server answers 500 on the quality path. Each failure is retried one second of virtual time
// after its answer, for three sends in all. Each pass checks that the count holds at n at 0.99 s
// before the next send is allowed at 1.01 s.
TEST_F(AccControlTest, AFailingReportIsSentThreeTimesOneSecondApart) {
    server->setFault(LMDataUploadManager::kQualityReportPath,
                     hxtest::BackendFault{500, {{"message", "down"}}});
    LMDataUploadManager::submitQualityReport(true, 0, "", false);
    for (size_t n = 1; n <= 3; ++n) {
        // Virtual time goes on: a failure answered later than the pause below allows for still gets
        // its retry a second after its answer. An answer taken in the same pass that saw the request
        // has virtual time move on by one step after it: the step stays well under the 10 ms the
        // pause below leaves short of the second.
        ASSERT_TRUE(pumpWithRealTime(
            [&] { return requestsTo(LMDataUploadManager::kQualityReportPath).size() >= n; }, 30000, 0.002))
            << n;
        // The failure's answer arrives; the retry waits a whole second of virtual time.
        pumpUntil([] { return false; }, 100);
        EXPECT_EQ(requestsTo(LMDataUploadManager::kQualityReportPath).size(), n);
        MainQueue::advance(0.99);
        pumpUntil([] { return false; }, 50);
        EXPECT_EQ(requestsTo(LMDataUploadManager::kQualityReportPath).size(), n);
        MainQueue::advance(0.02);
    }
    // Five more virtual seconds must bring no fourth send, and the first and last bodies must
    // match.
    pumpUntil([] { return false; }, 300);
    MainQueue::advance(5);
    pumpUntil([] { return false; }, 300);
    auto sent = requestsTo(LMDataUploadManager::kQualityReportPath);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, sent[2].body) << "retries send the very same body";
}

}  // namespace

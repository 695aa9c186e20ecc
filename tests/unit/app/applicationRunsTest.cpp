// Application runs against one helper service whose message channel outlives
// its runs, the helper and the application, as a person meets them: the
// console's click drives the connect sequence against the reference back end
// and the real helper service, whose engine stands in for the tunnel and is
// told to lose and regain its channel and to take its time stopping. Only
// the start that began a run may be completed or ended by its statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/Main/Home/ViewControllers/consoleController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Services/helperBundleInfo.h"
#include "app/Services/lmAccConfigManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "app/Services/privilegedHelperManager.h"
#include "helper/helperInfoPlist.h"
#include "helper/messageChannel.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/xpc/xpcClient.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/command.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"
#include "tests/support/socketActivation.h"
#include "tests/support/wait.h"
#include "tests/unit/app/engineControl.h"
#include "tests/unit/app/installerManifest.h"

using namespace hxapp;
using appkit::MainQueue;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using hxtest::pumpUntil;
using hxtest::pumpWithRealTime;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

struct Cards : ConsoleDisplay {
    std::vector<EAcceleratorStatus> shown;
    std::vector<std::string> errors;
    std::function<void(EAcceleratorStatus)> onCard;
    void updateStatusCard(EAcceleratorStatus s) override {
        shown.push_back(s);
        if (onCard) onCard(s);
    }
    void hudError(const std::string& text) override { errors.push_back(text); }
};

// One run of the application: the helper's manager, the acceleration manager made as the shared one
// is (the channel named by the helper's paths and listened to from the first connect) and the console.
struct AppRun {
    std::unique_ptr<PrivilegedHelperManager> helper;
    AcceleratorProcessManager* manager = nullptr;
    std::unique_ptr<AcceleratorProcessManager> ownManager;
    Cards display;
    std::shared_ptr<ConsoleController> console;
};

class ApplicationRuns : public ::testing::Test {
protected:
    void SetUp() override {
        MainQueue::reset();
        char tmpl[] = "/tmp/hx-appruns-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        for (const char* sub : {"/bundle", "/libexec", "/container", "/state"}) fs::create_directories(dir + sub);
        // The helper is installed in the version the application carries: no installation runs.
        paths.bundledHelper = dir + "/bundle/com.corvane.lumora.helper";
        paths.toolPath = dir + "/libexec/com.corvane.lumora.helper";
        fs::copy_file(HX_HELPER_BINARY, paths.bundledHelper);
        fs::copy_file(HX_HELPER_BINARY, paths.toolPath);
        paths.socketPath = dir + "/helper.sock";
        paths.channelDirectory = dir + "/container/kProxyConfigHelperMessage";
        paths.installerPath = dir + "/no-installer";
        paths.manifestPath = dir + "/no-manifest";
        paths.helperUid = ::geteuid();
        control = dir + "/engine.ctl";
        std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
        std::vector<std::string> helperArgs{paths.toolPath,
                                            "--container=" + dir + "/container",
                                            "--state-dir=" + dir + "/state",
                                            "--resolv-conf=" + dir + "/resolv.conf",
                                            "--slice-ms=100",
                                            "--engine-control=" + control};
        helperArgs.insert(helperArgs.end(), extraHelperArgs.begin(), extraHelperArgs.end());
        activation = std::make_unique<hxtest::SocketActivation>(paths.socketPath, std::move(helperArgs));
        activation->setOutputFile(dir + "/helper.log");
        std::string error;
        ASSERT_TRUE(activation->start(error)) << error;

        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        hxtest::BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<hxtest::BackendServer>(options);
        server->addUser("cred-runs", json{{"uid", "30011"}});
        auto& defaults = appkit::NSUserDefaults::standardUserDefaults();
        defaults.setObject(QString::fromStdString(server->baseURL()), LMHttpRequestManager::kBaseURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        defaults.removeObjectForKey(ConsoleController::kLastAccDedicatedLine);
        LMHttpRequestManager::shared().reloadSettings();
        user.uid = "30011";
        user.authAccount = "acc11";
        user.authPassword = "secret-pw-011";
        user.login_credential = "cred-runs";
        LMUserManager::shared().userInfo = user;
    }
    void TearDown() override {
        if (HasFailure()) std::cout << "[ helper log ]\n" << readFile(dir + "/helper.log");
        runs.clear();
        activation.reset();
        MainQueue::reset();
        server.reset();
        LMUserManager::shared().userInfo.reset();
        fs::remove_all(dir);
    }

    // A new application run; `shared` takes the process's shared managers instead.
    AppRun& startRun(bool shared = false) {
        auto& defaults = appkit::NSUserDefaults::standardUserDefaults();
        auto run = std::make_unique<AppRun>();
        if (shared) {
            run->manager = &AcceleratorProcessManager::shared();
        } else {
            run->helper = std::make_unique<PrivilegedHelperManager>(paths);
            run->ownManager = std::make_unique<AcceleratorProcessManager>(*run->helper, std::string(), defaults);
            run->manager = run->ownManager.get();
        }
        run->console = std::make_shared<ConsoleController>(ConsoleAccelerator::manager(*run->manager), defaults);
        run->console->display = &run->display;
        run->console->bindAccelerationState();
        EXPECT_TRUE(pumpUntil([&] { return run->console->chooseLineModel.has_value(); }));
        runs.push_back(std::move(run));
        return *runs.back();
    }
    // The run ends as its process would: its objects go, and with them the connection to the helper.
    void endRun(AppRun& run) {
        for (auto it = runs.begin(); it != runs.end(); ++it)
            if (it->get() == &run) {
                runs.erase(it);
                break;
            }
        MainQueue::reset();
    }

    // A click on the console's switch (which shows its new position before its handler runs).
    static void click(AppRun& run) {
        run.console->switchOpen = !run.console->switchOpen;
        run.console->toggleAcceleration();
    }
    static bool cardBecomes(AppRun& run, EAcceleratorStatus status, int ms = 30000) {
        return pumpWithRealTime([&] { return run.console->card == status; }, ms);
    }
    bool tell(const std::string& command) { return hxtest::EngineControl::tell(control, command); }
    // Engine starts the helper served so far, across its processes.
    size_t starts() const { return occurrences(readFile(dir + "/helper.log"), "configJson:"); }
    json channelStatus() const {
        json status = json::parse(readFile(paths.channelDirectory + "/" +
                                           helper::kAccStatusChangeMessageNotification + helper::kMessageFileSuffix),
                                  nullptr, false);
        return status.is_object() ? status : json::object();
    }
    // The attempt reports the back end got that tell of a failure: their error codes.
    std::vector<std::int64_t> failureReports() const {
        std::vector<std::int64_t> codes;
        for (const auto& r : server->requests())
            if (r.path == LMDataUploadManager::kTryReportPath && r.body.value("is_success", 1) == 0)
                codes.push_back(r.body.contains("error_detail")
                                    ? r.body.at("error_detail").value("error_code", std::int64_t(-999))
                                    : std::int64_t(-999));
        return codes;
    }
    // The process's shared managers take this fixture's helper from the user defaults, as the
    // application's settings name it.
    void nameTheHelperInTheDefaults() {
        auto& defaults = appkit::NSUserDefaults::standardUserDefaults();
        const std::pair<const char*, std::string> settings[] = {
            {"kHelperSocketPath", paths.socketPath},       {"kHelperChannelDirectory", paths.channelDirectory},
            {"kHelperToolPath", paths.toolPath},           {"kHelperBundledHelper", paths.bundledHelper},
            {"kHelperInstallerPath", paths.installerPath}, {"kHelperManifestPath", paths.manifestPath}};
        for (const auto& [key, value] : settings) defaults.setObject(QString::fromStdString(value), key);
    }
    // The click's run connects, then fails, and its stop is held: the failure is shown.
    void connectAndFailWithTheStopHeld(AppRun& run) {
        expectTheClickConnectsThroughItsOwnStart(run, 1);
        ASSERT_TRUE(tell("hold"));
        ASSERT_TRUE(tell("raise CONNECT_FAILED 4101"));
        ASSERT_TRUE(cardBecomes(run, EAcceleratorStatus::off));
        EXPECT_EQ(run.display.errors,
                  std::vector<std::string>{std::string(ConsoleController::kFailedPrefix) + "4101"});
    }
    // The run connected, lost its channel (shown off) and came back: the application has read its
    // CONNECTED and is 40 ms into the 0.1 s before applying it. Virtual time stands meanwhile.
    void readAnOldRunsConnectedThatIsNotAppliedYet(AppRun& run) {
        expectTheClickConnectsThroughItsOwnStart(run, 1);
        ASSERT_TRUE(tell("raise NETWOR_CORRUPT"));
        ASSERT_TRUE(cardBecomes(run, EAcceleratorStatus::off));
        ASSERT_TRUE(tell("raise CONNECTED"));
        ASSERT_TRUE(pumpUntil([&] { return channelStatus().value("eventName", "") == "CONNECTED"; }));
        pumpUntil([] { return false; }, 500);
        ASSERT_EQ(run.console->card, EAcceleratorStatus::off);
        MainQueue::advance(0.04);
    }
    // The account's game area is one the engine refuses: its start fails with the engine's code.
    void refuseTheAccountsGameArea() {
        json group = {{"accelerate_object_no", 1}, {"zone_flag", "cn"}, {"split_flow_flag", ""}};
        json detail = {
            {"app_no", 7}, {"game_acct_permission", 1}, {"accelerate_object_group", json::array({group})}};
        server->setAnswer(LMAccConfigManager::kAccDetailPath,
                          json{{"code", 0}, {"message", "success"}, {"data", detail}});
    }
    // The run's first click fails with `code`: that failure alone is shown and reported.
    void expectTheFirstClickFailsShownAndReported(AppRun& run, std::int64_t code) {
        click(run);
        EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::off, 20000));
        EXPECT_EQ(run.display.errors, std::vector<std::string>{std::string(ConsoleController::kFailedPrefix) +
                                                               std::to_string(code)});
        EXPECT_TRUE(pumpWithRealTime([&] { return !failureReports().empty(); }, 10000));
        EXPECT_EQ(failureReports(), std::vector<std::int64_t>{code});
    }
    // The helper refused a start while the run before it was still ending.
    bool theRefusalIsPosted() const {
        json status = channelStatus();
        return status.value("eventName", "") == "CONNECT_FAILED" && status.value("code", 0) == -1;
    }
    // The connect sequence reached its last step, which sends the start.
    static bool startSent(const AppRun& run) {
        const auto& config = run.console->vpnConfig;
        return config && config->multiLink.is_array() && !config->multiLink.empty();
    }
    size_t requestsTo(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server->requests()) n += r.path == path;
        return n;
    }
    // The click connects through a start of its own: the card went from connecting to on, with no
    // failure shown, once the helper had served `expectedStarts` starts.
    void expectTheClickConnectsThroughItsOwnStart(AppRun& run, size_t expectedStarts) {
        const size_t errorsBefore = run.display.errors.size();
        std::optional<size_t> startsWhenOn;
        run.display.onCard = [&](EAcceleratorStatus s) {
            if (s == EAcceleratorStatus::on && !startsWhenOn) startsWhenOn = starts();
        };
        click(run);
        EXPECT_EQ(run.console->card, EAcceleratorStatus::connecting);
        EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::on));
        run.display.onCard = nullptr;
        EXPECT_EQ(startsWhenOn, expectedStarts) << "the card showed on for the start it sent";
        EXPECT_EQ(run.display.errors.size(), errorsBefore);
        EXPECT_TRUE(run.console->isConnected);
        EXPECT_EQ(channelStatus().value("eventName", ""), "CONNECTED");
    }

    // Given by a derived fixture before its set-up.
    std::vector<std::string> extraHelperArgs;
    LMUserInfoModel user;
    std::string dir, control;
    HelperPaths paths;
    std::unique_ptr<hxtest::SocketActivation> activation;
    std::unique_ptr<hxtest::BackendServer> server;
    std::vector<std::unique_ptr<AppRun>> runs;
};

enum class FirstRunEnds { stopped, quitWhileConnected, lostItsHelperWhileConnected };

class TwoApplicationRuns : public ApplicationRuns, public ::testing::WithParamInterface<FirstRunEnds> {};

// The channel still holds the first run's last status when the second run's first connect begins to
// listen: an "IDLE" (stopped, quit) or a "CONNECTED" (the helper lost while the run went on).
TEST_P(TwoApplicationRuns, TheSecondRunsFirstClickConnects) {
    AppRun& first = startRun();
    expectTheClickConnectsThroughItsOwnStart(first, 1);
    switch (GetParam()) {
        case FirstRunEnds::stopped:
            click(first);
            ASSERT_TRUE(cardBecomes(first, EAcceleratorStatus::off));
            EXPECT_TRUE(first.display.errors.empty());
            ASSERT_EQ(channelStatus().value("eventName", ""), "IDLE");
            break;
        case FirstRunEnds::quitWhileConnected: {
            // The quit the user confirmed: the stop goes out, and the application ends once it is
            // answered.
            bool answered = false;
            first.manager->stopAcceleration(false);
            first.manager->onDisconnectReply([&answered] { answered = true; });
            ASSERT_TRUE(pumpUntil([&] { return answered; }));
            break;
        }
        case FirstRunEnds::lostItsHelperWhileConnected:
            ASSERT_TRUE(activation->signalRunning(SIGKILL));
            ASSERT_TRUE(cardBecomes(first, EAcceleratorStatus::off));
            ASSERT_EQ(channelStatus().value("eventName", ""), "CONNECTED");
            break;
    }
    endRun(first);

    // The back end takes its time: whatever the channel still holds of the first run is read and
    // applied well before the second run's start goes out.
    server->setFault(LMAccConfigManager::kAccDetailPath, hxtest::BackendFault{0, nullptr, 3000});
    AppRun& second = startRun();
    expectTheClickConnectsThroughItsOwnStart(second, 2);
    click(second);
    EXPECT_TRUE(cardBecomes(second, EAcceleratorStatus::off));
    EXPECT_TRUE(second.display.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(FirstRun, TwoApplicationRuns,
                         ::testing::Values(FirstRunEnds::stopped, FirstRunEnds::quitWhileConnected,
                                           FirstRunEnds::lostItsHelperWhileConnected),
                         [](const ::testing::TestParamInfo<FirstRunEnds>& info) {
                             switch (info.param) {
                                 case FirstRunEnds::stopped:
                                     return std::string("Stopped");
                                 case FirstRunEnds::quitWhileConnected:
                                     return std::string("QuitWhileConnected");
                                 case FirstRunEnds::lostItsHelperWhileConnected:
                                     return std::string("LostItsHelperWhileConnected");
                             }
                             return std::string();
                         });

// A run fails while connected and its stop takes longer than the click's 3 s wait: its "IDLE" arrives
// while the next attempt waits for the back end.
TEST_F(ApplicationRuns, ALateIdleOfAFailedRunLeavesTheNewAttemptToItsOwnStart) {
    AppRun& run = startRun();
    connectAndFailWithTheStopHeld(run);
    if (HasFatalFailure()) return;

    server->setFault(LMAccConfigManager::kAccDetailPath, hxtest::BackendFault{0, nullptr, 3000});
    const size_t detailsBefore = requestsTo(LMAccConfigManager::kAccDetailPath);
    std::optional<size_t> startsWhenOn;
    run.display.onCard = [&](EAcceleratorStatus s) {
        if (s == EAcceleratorStatus::on && !startsWhenOn) startsWhenOn = starts();
    };
    click(run);
    // The helper is connected and the sequence asks the back end: now the failed run's stop ends.
    ASSERT_TRUE(pumpWithRealTime([&] { return requestsTo(LMAccConfigManager::kAccDetailPath) > detailsBefore; }));
    ASSERT_TRUE(tell("release"));
    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::on));
    EXPECT_EQ(startsWhenOn, 2u);
    EXPECT_EQ(run.display.errors.size(), 1u) << "the late IDLE ended nothing";
    // Nor did it reset the new attempt's connection a second later.
    pumpWithRealTime([] { return false; }, 1500);
    EXPECT_TRUE(run.helper->isConnected);
    EXPECT_EQ(run.console->card, EAcceleratorStatus::on);
}

// The engine loses its channel and goes on. Left alone, the run coming back shows on again; a click
// meanwhile stops it first, and its "CONNECTED" during the new attempt completes nothing.
TEST_F(ApplicationRuns, AnOldRunsConnectedAfterAnOutageLeavesTheNewAttemptToItsOwnStart) {
    AppRun& run = startRun();
    expectTheClickConnectsThroughItsOwnStart(run, 1);
    ASSERT_TRUE(tell("raise NETWOR_CORRUPT"));
    ASSERT_TRUE(cardBecomes(run, EAcceleratorStatus::off));
    EXPECT_EQ(run.display.errors, std::vector<std::string>{ConsoleController::kFailedGenericText});
    ASSERT_TRUE(tell("raise CONNECTED"));
    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::on)) << "the run came back by itself";
    EXPECT_EQ(starts(), 1u);

    ASSERT_TRUE(tell("raise NETWOR_CORRUPT"));
    ASSERT_TRUE(cardBecomes(run, EAcceleratorStatus::off));
    ASSERT_TRUE(tell("hold"));  // the old run, asked to stop, still reports for a while
    std::optional<size_t> startsWhenOn;
    run.display.onCard = [&](EAcceleratorStatus s) {
        if (s == EAcceleratorStatus::on && !startsWhenOn) startsWhenOn = starts();
    };
    click(run);
    ASSERT_TRUE(tell("raise CONNECTED"));
    pumpWithRealTime([] { return false; }, 500);
    ASSERT_TRUE(tell("release"));
    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::on));
    EXPECT_EQ(startsWhenOn, 2u) << "the card showed on for the new attempt's start";
    EXPECT_EQ(run.display.errors.size(), 2u);
    EXPECT_NE(readFile(dir + "/helper.log").find("eventName:IDLE"), std::string::npos)
        << "the old run was stopped before the new start";
}

enum class EarlierRunEnds { failedAsARefusalDoes, lostItsChannel };

// The helper gives up waiting for the run before a start after 1.5 s instead of 15 s.
class EarlierRunEnding : public ApplicationRuns {
protected:
    EarlierRunEnding() { extraHelperArgs.push_back("--stop-wait-ms=1500"); }
};

class ClicksWhileTheEarlierRunEnds : public EarlierRunEnding,
                                     public ::testing::WithParamInterface<EarlierRunEnds> {};

// The earlier run shows off and takes its time stopping: each click meanwhile has its start refused,
// and each sees that refusal as its own failure instead of connecting for good. Once the run has
// ended, the next click connects.
TEST_P(ClicksWhileTheEarlierRunEnds, EachClickEndsWithItsRefusalShown) {
    AppRun& run = startRun();
    expectTheClickConnectsThroughItsOwnStart(run, 1);
    ASSERT_TRUE(tell("hold"));
    std::vector<std::string> shown;
    if (GetParam() == EarlierRunEnds::failedAsARefusalDoes) {
        ASSERT_TRUE(tell("raise CONNECT_FAILED 4101"));
        shown.push_back(std::string(ConsoleController::kFailedPrefix) + "4101");
    } else {
        ASSERT_TRUE(tell("raise NETWOR_CORRUPT"));
        shown.push_back(ConsoleController::kFailedGenericText);
    }
    ASSERT_TRUE(cardBecomes(run, EAcceleratorStatus::off));
    ASSERT_EQ(run.display.errors, shown);

    for (int clicks = 1; clicks <= 2; ++clicks) {
        SCOPED_TRACE("click " + std::to_string(clicks));
        click(run);
        EXPECT_EQ(run.console->card, EAcceleratorStatus::connecting);
        EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::off))
            << "still " << static_cast<int>(run.console->card);
        shown.push_back(std::string(ConsoleController::kFailedPrefix) + "-1");
        EXPECT_EQ(run.display.errors, shown);
        EXPECT_FALSE(run.console->isConnected);
    }
    EXPECT_EQ(starts(), 1u) << "no refused start reached the engine";

    ASSERT_TRUE(tell("release"));
    ASSERT_TRUE(pumpWithRealTime([&] { return channelStatus().value("eventName", "") == "IDLE"; }));
    expectTheClickConnectsThroughItsOwnStart(run, 2);
}

INSTANTIATE_TEST_SUITE_P(EarlierRun, ClicksWhileTheEarlierRunEnds,
                         ::testing::Values(EarlierRunEnds::failedAsARefusalDoes,
                                           EarlierRunEnds::lostItsChannel),
                         [](const ::testing::TestParamInfo<EarlierRunEnds>& info) {
                             return info.param == EarlierRunEnds::failedAsARefusalDoes
                                        ? std::string("FailedAsARefusalDoes")
                                        : std::string("LostItsChannel");
                         });

// A sign-out while the console shows the outage's off: the run the engine still carries ends with the
// session.
TEST_F(ApplicationRuns, ALogoutDuringAnOutageStopsTheRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "the shared helper manager expects its service to run as root";
    nameTheHelperInTheDefaults();
    AppRun& run = startRun(true);
    expectTheClickConnectsThroughItsOwnStart(run, 1);
    ASSERT_TRUE(tell("raise NETWOR_CORRUPT"));
    ASSERT_TRUE(cardBecomes(run, EAcceleratorStatus::off));
    const json outage = channelStatus();
    ASSERT_EQ(outage.value("eventName", ""), "NETWOR_CORRUPT");

    LMLoginManager::logout();
    EXPECT_TRUE(pumpWithRealTime([&] { return channelStatus().value("eventName", "") == "IDLE"; }, 20000))
        << "the engine still runs: " << channelStatus().dump();
    EXPECT_EQ(run.console->card, EAcceleratorStatus::off);
    EXPECT_EQ(run.display.errors.size(), 1u) << "the stop of a run shown off shows nothing";
    EXPECT_FALSE(LMUserManager::shared().isSignedIn());
}

// The run came back after an outage and reports CONNECTED; the user clicks 40 ms after the
// application read that status, before it is applied. The click left that run, so its CONNECTED
// completes nothing: the attempt ends with its own start, and a stop after it ends too.
TEST_F(ApplicationRuns, AClickJustAfterAnOldRunsConnectedWasReadGetsItsOwnEnd) {
    AppRun& run = startRun();
    readAnOldRunsConnectedThatIsNotAppliedYet(run);
    if (HasFatalFailure()) return;
    std::optional<size_t> startsWhenOn;
    run.display.onCard = [&](EAcceleratorStatus s) {
        if (s == EAcceleratorStatus::on && !startsWhenOn) startsWhenOn = starts();
    };
    click(run);
    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::on));
    run.display.onCard = nullptr;
    EXPECT_EQ(startsWhenOn, 2u) << "the card showed on for the click's own start";
    EXPECT_EQ(run.display.errors.size(), 1u) << "the outage's only";
    click(run);
    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::off, 15000)) << "the stop ends";
    EXPECT_EQ(run.display.errors.size(), 1u);
}

// The same for a sign-out 40 ms after the CONNECTED was read: the run ends with the session, and the
// status it read before stays unapplied. (The shared managers serve one test per process.)
class ASignOutJustAfterAnOldRunsConnectedWasRead : public ApplicationRuns {};

TEST_F(ASignOutJustAfterAnOldRunsConnectedWasRead, StopsTheRunAndLeavesTheStatusOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "the shared helper manager expects its service to run as root";
    nameTheHelperInTheDefaults();
    AppRun& run = startRun(true);
    readAnOldRunsConnectedThatIsNotAppliedYet(run);
    if (HasFatalFailure()) return;
    LMLoginManager::logout();
    EXPECT_TRUE(pumpWithRealTime([&] { return channelStatus().value("eventName", "") == "IDLE"; }))
        << "the engine still runs: " << channelStatus().dump();
    pumpWithRealTime([] { return false; }, 1000);
    EXPECT_EQ(run.manager->status, EAcceleratorStatus::off);
    EXPECT_EQ(run.console->card, EAcceleratorStatus::off);
    EXPECT_EQ(run.display.errors.size(), 1u) << "the outage's only";
}

// The earlier run failed and takes its time stopping. The click's start is refused, and that run's
// IDLE replaces the refusal in the channel before the application reads it: the attempt still ends
// as failed, with its report, and the next click connects.
TEST_F(EarlierRunEnding, ARefusalHiddenByTheEarlierRunsLateIdleStillEndsTheAttempt) {
    AppRun& run = startRun();
    connectAndFailWithTheStopHeld(run);
    if (HasFatalFailure()) return;
    const size_t reportsBefore = failureReports().size();

    click(run);
    ASSERT_TRUE(pumpWithRealTime([&] { return startSent(run); }));
    // The application's main thread is busy meanwhile: the refusal comes, then the earlier run ends.
    ASSERT_TRUE(hxtest::waitFor([&] { return theRefusalIsPosted(); }));
    ASSERT_TRUE(tell("release"));
    ASSERT_TRUE(hxtest::waitFor([&] { return channelStatus().value("eventName", "") == "IDLE"; }));

    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::off, 10000))
        << "still " << static_cast<int>(run.console->card);
    EXPECT_EQ(run.display.errors.size(), 2u);
    if (!run.display.errors.empty()) EXPECT_EQ(run.display.errors.back(), ConsoleController::kFailedGenericText);
    EXPECT_TRUE(pumpWithRealTime([&] { return failureReports().size() > reportsBefore; }, 10000));
    EXPECT_EQ(failureReports().size(), reportsBefore + 1);
    EXPECT_EQ(starts(), 1u);
    expectTheClickConnectsThroughItsOwnStart(run, 2);
}

enum class EarlierRunsIdle { readBeforeTheRefusalApplies, readAfterTheRefusalApplied };

class ARefusalReadBeforeTheEarlierRunsLateIdle : public EarlierRunEnding,
                                                 public ::testing::WithParamInterface<EarlierRunsIdle> {};

// The same refusal, read this time before the earlier run's IDLE replaces it, and that IDLE read in
// the 0.1 s before the refusal applies or after: the attempt ends with the refusal's own message and
// code, and the next click connects.
TEST_P(ARefusalReadBeforeTheEarlierRunsLateIdle, KeepsItsOwnMessageAndCode) {
    AppRun& run = startRun();
    connectAndFailWithTheStopHeld(run);
    if (HasFatalFailure()) return;
    const size_t reportsBefore = failureReports().size();

    click(run);
    ASSERT_TRUE(pumpWithRealTime([&] { return startSent(run); }));
    // Virtual time stands from here: a status read waits its 0.1 s until the test moves the clock.
    ASSERT_TRUE(pumpUntil([&] { return theRefusalIsPosted(); }));
    pumpUntil([] { return false; }, 500);  // the application reads it
    ASSERT_EQ(run.console->card, EAcceleratorStatus::connecting);
    if (GetParam() == EarlierRunsIdle::readAfterTheRefusalApplied) {
        MainQueue::advance(0.1);
        pumpUntil([] { return false; }, 100);
        EXPECT_EQ(run.console->card, EAcceleratorStatus::off);
    }
    ASSERT_TRUE(tell("release"));
    ASSERT_TRUE(pumpUntil([&] { return channelStatus().value("eventName", "") == "IDLE"; }));
    pumpUntil([] { return false; }, 500);  // and that IDLE

    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::off, 10000))
        << "still " << static_cast<int>(run.console->card);
    EXPECT_EQ(run.display.errors,
              (std::vector<std::string>{std::string(ConsoleController::kFailedPrefix) + "4101",
                                        std::string(ConsoleController::kFailedPrefix) + "-1"}));
    EXPECT_TRUE(pumpWithRealTime([&] { return failureReports().size() > reportsBefore; }, 10000));
    const std::vector<std::int64_t> reports = failureReports();
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_EQ(reports.back(), -1);
    EXPECT_EQ(starts(), 1u);
    expectTheClickConnectsThroughItsOwnStart(run, 2);
}

INSTANTIATE_TEST_SUITE_P(EarlierRun, ARefusalReadBeforeTheEarlierRunsLateIdle,
                         ::testing::Values(EarlierRunsIdle::readBeforeTheRefusalApplies,
                                           EarlierRunsIdle::readAfterTheRefusalApplied),
                         [](const ::testing::TestParamInfo<EarlierRunsIdle>& info) {
                             return info.param == EarlierRunsIdle::readBeforeTheRefusalApplies
                                        ? std::string("IdleReadBeforeTheRefusalApplies")
                                        : std::string("IdleReadAfterTheRefusalApplied");
                         });

enum class SignedOut { duringTheUsersStop, whileConnected };
enum class HeldStop { endsBeforeTheSignIn, endsAfterTheConsoleBinds, stillHeldAtTheClick };

// The user signs out while their stop takes its time, or while connected, which stops the run as well;
// signed in again, the end of that stop is no failure of the next account's console, before or after
// that console is shown. The next attempt fails (the engine refuses the account's start, or the helper
// the start while the stop still runs): it is shown as the failure it is and reported, not taken for
// that stop's end. The shared managers serve one test per process, so each case is a suite of its own.
class SignOutDuringAHeldStop : public EarlierRunEnding {
protected:
    void expectOnlyTheNextFailedAttemptShownAndReported(SignedOut signedOut, HeldStop stop);
};

class SignOutDuringAStopThatEndsBeforeTheSignIn : public SignOutDuringAHeldStop {};
class SignOutDuringAStopStillHeldAtTheClick : public SignOutDuringAHeldStop {};
class SignOutWhileConnectedStopEndsBeforeTheSignIn : public SignOutDuringAHeldStop {};
class SignOutWhileConnectedStopEndsAfterTheConsoleBinds : public SignOutDuringAHeldStop {};
class SignOutWhileConnectedStopStillHeldAtTheClick : public SignOutDuringAHeldStop {};

TEST_F(SignOutDuringAStopThatEndsBeforeTheSignIn, TheNextFailedAttemptShowsItsErrorAndIsReported) {
    expectOnlyTheNextFailedAttemptShownAndReported(SignedOut::duringTheUsersStop,
                                                   HeldStop::endsBeforeTheSignIn);
}

TEST_F(SignOutDuringAStopStillHeldAtTheClick, TheNextFailedAttemptShowsItsErrorAndIsReported) {
    expectOnlyTheNextFailedAttemptShownAndReported(SignedOut::duringTheUsersStop,
                                                   HeldStop::stillHeldAtTheClick);
}

TEST_F(SignOutWhileConnectedStopEndsBeforeTheSignIn, OnlyTheNextFailedAttemptIsShownAndReported) {
    expectOnlyTheNextFailedAttemptShownAndReported(SignedOut::whileConnected, HeldStop::endsBeforeTheSignIn);
}

TEST_F(SignOutWhileConnectedStopEndsAfterTheConsoleBinds, OnlyTheNextFailedAttemptIsShownAndReported) {
    expectOnlyTheNextFailedAttemptShownAndReported(SignedOut::whileConnected,
                                                   HeldStop::endsAfterTheConsoleBinds);
}

TEST_F(SignOutWhileConnectedStopStillHeldAtTheClick, OnlyTheNextFailedAttemptIsShownAndReported) {
    expectOnlyTheNextFailedAttemptShownAndReported(SignedOut::whileConnected, HeldStop::stillHeldAtTheClick);
}

void SignOutDuringAHeldStop::expectOnlyTheNextFailedAttemptShownAndReported(SignedOut signedOut,
                                                                            HeldStop stop) {
    if (::geteuid() != 0) GTEST_SKIP() << "the shared helper manager expects its service to run as root";
    nameTheHelperInTheDefaults();
    AppRun& first = startRun(true);
    AcceleratorProcessManager& manager = *first.manager;
    expectTheClickConnectsThroughItsOwnStart(first, 1);
    ASSERT_TRUE(tell("hold"));
    auto stopping = [&] { return manager.status == EAcceleratorStatus::disconnecting; };
    if (signedOut == SignedOut::duringTheUsersStop) {
        click(first);
        ASSERT_EQ(first.console->card, EAcceleratorStatus::disconnecting);
        ASSERT_TRUE(pumpWithRealTime(stopping));
    }
    LMLoginManager::logout();
    ASSERT_FALSE(LMUserManager::shared().isSignedIn());
    first.console.reset();  // its screen went with the session
    ASSERT_TRUE(pumpWithRealTime(stopping));
    auto releaseTheStop = [&] {
        ASSERT_TRUE(tell("release"));
        ASSERT_TRUE(pumpWithRealTime([&] { return manager.status == EAcceleratorStatus::off; }));
        pumpWithRealTime([] { return false; }, 1500);
    };
    if (stop == HeldStop::endsBeforeTheSignIn) releaseTheStop();

    LMUserManager::shared().userInfo = user;
    AppRun& second = startRun(true);
    if (stop == HeldStop::endsAfterTheConsoleBinds) releaseTheStop();
    if (HasFatalFailure()) return;
    EXPECT_EQ(second.console->card, EAcceleratorStatus::off);
    EXPECT_TRUE(second.display.errors.empty());
    EXPECT_TRUE(failureReports().empty());

    // Refused by the helper while the stop still runs, else by the engine.
    if (stop != HeldStop::stillHeldAtTheClick) refuseTheAccountsGameArea();
    expectTheFirstClickFailsShownAndReported(second, stop == HeldStop::stillHeldAtTheClick ? -1 : 201010);
    if (stop == HeldStop::stillHeldAtTheClick) {
        releaseTheStop();
        EXPECT_EQ(second.display.errors.size(), 1u);
        EXPECT_EQ(failureReports().size(), 1u);
    }
}

// The helper installed is of the build before statuses named their run: the same version text, no
// message revision, statuses that name no run. The real installer replaces it; its password prompt
// is counted.
class AnEarlierBuildsHelper : public ApplicationRuns {
protected:
    void SetUp() override {
        ApplicationRuns::SetUp();
        if (HasFatalFailure()) return;
        auto info = readHelperInfo(paths.bundledHelper);
        ASSERT_TRUE(info);
        const size_t section = info->dump().size() + 1;
        json earlier = *info;
        earlier.erase(helper::kMessageRevisionKey);
        std::string text = earlier.dump();
        text.resize(section, '\0');
        std::ofstream(dir + "/earlier-info") << text;
        ASSERT_EQ(hxtest::runCommand({"objcopy", "--update-section", ".hx_info_plist=" + dir + "/earlier-info",
                                      paths.bundledHelper, paths.toolPath})
                      .exitCode,
                  0);
        ASSERT_EQ(readHelperVersion(paths.toolPath), readHelperVersion(paths.bundledHelper));

        paths.installerPath = HX_INSTALLER_BINARY;
        paths.manifestPath = dir + "/manifest.json";
        hxtest::writeInstallerManifest(paths, dir + "/units", hxtest::fileDigest(paths.bundledHelper));
        paths.pkexecPath = dir + "/pkexec";
        std::ofstream(paths.pkexecPath) << "#!/bin/sh\necho prompt >> " + prompts() + "\nexec \"$@\"\n";
        ::chmod(paths.pkexecPath.c_str(), 0755);
        paths.alwaysAuthorize = true;
    }
    std::string prompts() const { return dir + "/prompts"; }
};

// An application of that build connected through it and lost it while connected; then this
// application's first click replaces it with one installation and connects through its own start.
TEST_F(AnEarlierBuildsHelper, IsReplacedByOneInstallationAndTheFirstClickConnects) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
    {
        hxplatform::xpc::Client earlierApp;
        std::string error;
        ASSERT_TRUE(hxtest::waitFor([&] { return earlierApp.connect(paths.socketPath, error); })) << error;
        ASSERT_TRUE(earlierApp.call("getVersion:", json::array(), error)) << error;
        json config = {{"client", {{"mode", 8}}}, {helper::kRunIdKey, "named-by-a-later-application"}};
        ASSERT_TRUE(earlierApp.call("startConfig:cn2:reply:", json::array({config, nullptr}), error)) << error;
        ASSERT_TRUE(hxtest::waitFor([&] { return channelStatus().value("eventName", "") == "CONNECTED"; }));
        EXPECT_FALSE(channelStatus().contains(helper::kRunIdKey)) << "the earlier build names no run";
        ASSERT_TRUE(activation->signalRunning(SIGKILL));
        ASSERT_TRUE(hxtest::waitFor([&] { return activation->running() < 0; }));
    }

    AppRun& run = startRun();
    expectTheClickConnectsThroughItsOwnStart(run, 2);
    EXPECT_EQ(run.helper->installRuns(), 1);
    EXPECT_EQ(hxtest::runCommand({"wc", "-l", prompts()}).output.substr(0, 2), "1 ") << "one password prompt";
    EXPECT_EQ(activation->starts(), 3) << "the earlier build's run, its answer to the check, this build";
    EXPECT_EQ(hxtest::fileDigest(paths.toolPath), hxtest::fileDigest(paths.bundledHelper));
    EXPECT_TRUE(channelStatus().contains(helper::kRunIdKey));
    click(run);
    EXPECT_TRUE(cardBecomes(run, EAcceleratorStatus::off));
    EXPECT_TRUE(run.display.errors.empty());
}

}  // namespace

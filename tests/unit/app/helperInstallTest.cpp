// The helper's check, installation and connection with the real helper behind
// the socket-activation stand-in and the real installer: a missing tool is
// installed and the next check connects; a bundled helper with another digest
// installs nothing; another version or "unknown" leads to an installation; no
// answer in 10 s is "not found" and a late answer is dropped; a refused
// authorization and a killed helper reach the process manager; every way into
// off ends the console's attempt.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/Main/Home/ViewControllers/consoleController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Services/helperBundleInfo.h"
#include "app/Services/lmAccConfigManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "app/Services/privilegedHelperManager.h"
#include "helper/messageChannel.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/xpc/xpcMessage.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/command.h"
#include "tests/unit/app/installerManifest.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"
#include "tests/support/socketActivation.h"
#include "tests/support/wait.h"

using namespace hxapp;
using appkit::MainQueue;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using hxtest::pumpUntil;
using hxtest::pumpWithRealTime;

struct Recorder : AcceleratorProcessManagerDelegate {
    std::vector<EAcceleratorStatus> changes;
    int cancelled = 0;
    void accStatusChanged(EAcceleratorStatus s, std::optional<std::int64_t>) override {
        changes.push_back(s);
    }
    void accAuthorizationCancelled() override { ++cancelled; }
};

class HelperInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainQueue::reset();
        char tmpl[] = "/tmp/hx-install-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        fs::create_directories(dir + "/bundle");
        bundled = dir + "/bundle/com.corvane.lumora.helper";
        fs::copy_file(HX_HELPER_BINARY, bundled);
        paths.socketPath = dir + "/helper.sock";
        paths.channelDirectory = dir + "/container/kProxyConfigHelperMessage";
        paths.toolPath = dir + "/libexec/com.corvane.lumora.helper";
        paths.bundledHelper = bundled;
        paths.installerPath = HX_INSTALLER_BINARY;
        paths.manifestPath = dir + "/manifest.json";
        paths.helperUid = ::geteuid();
        writeManifest(hxtest::fileDigest(bundled));
        std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
        activation = std::make_unique<hxtest::SocketActivation>(
            paths.socketPath, std::vector<std::string>{paths.toolPath, "--container=" + dir + "/container",
                                                       "--state-dir=" + dir + "/state",
                                                       "--resolv-conf=" + dir + "/resolv.conf"});
    }
    void TearDown() override {
        manager.reset();
        helper.reset();
        activation.reset();
        MainQueue::reset();
        fs::remove_all(dir);
    }
    void writeManifest(const std::string& digest) { hxtest::writeInstallerManifest(paths, dir + "/units", digest); }
    // The reference back end on loopback, under this run's certificate.
    static hxtest::BackendServer::Options backendOptions() {
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        hxtest::BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        return options;
    }
    struct Account {
        std::string uid, authAccount, authPassword, credential;
    };
    // The application asks `server`, signed in as `account`, whom it knows.
    static LMUserInfoModel signInAt(hxtest::BackendServer& server, const Account& account) {
        server.addUser(account.credential, json{{"uid", account.uid}});
        auto& defaults = appkit::NSUserDefaults::standardUserDefaults();
        defaults.setObject(QString::fromStdString(server.baseURL()), LMHttpRequestManager::kBaseURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        LMHttpRequestManager::shared().reloadSettings();
        LMUserInfoModel user;
        user.uid = account.uid;
        user.authAccount = account.authAccount;
        user.authPassword = account.authPassword;
        user.login_credential = account.credential;
        LMUserManager::shared().userInfo = user;
        return user;
    }
    void make() {
        helper = std::make_unique<PrivilegedHelperManager>(paths);
        helper->connectionSuccessBlock = [this] { ++successes; };
        helper->cancelBlock = [this] { ++cancels; };
    }

    // The console's attempt from the click, with the manager in the off status it really has then
    // (`arrange` prepares the back end, `meanwhile` runs after the click): the attempt ends as a
    // failure showing `shown`, with the switch and the tabs free again and the attempt reported
    // with `code`.
    void expectTheConsolesAttemptEnds(const std::string& shown, std::int64_t code,
                                      const std::function<void(hxtest::BackendServer&)>& arrange = {},
                                      const std::function<void()>& meanwhile = {}) {
        hxtest::BackendServer server(backendOptions());
        auto& defaults = appkit::NSUserDefaults::standardUserDefaults();
        defaults.removeObjectForKey(ConsoleController::kLastAccDedicatedLine);
        signInAt(server, {"30003", "acc05", "secret-pw-000", "cred-install"});
        if (arrange) arrange(server);

        make();
        manager = std::make_unique<AcceleratorProcessManager>(*helper, paths.channelDirectory, defaults);
        auto console = std::make_shared<ConsoleController>(ConsoleAccelerator::manager(*manager), defaults);
        struct ErrorRecorder : ConsoleDisplay {
            std::vector<std::string> errors;
            void hudError(const std::string& text) override { errors.push_back(text); }
        } display;
        console->display = &display;
        console->bindAccelerationState();
        ASSERT_TRUE(pumpUntil([&] { return console->chooseLineModel.has_value(); }));
        ASSERT_EQ(manager->status, EAcceleratorStatus::off);

        console->switchOpen = true;
        console->toggleAcceleration();
        EXPECT_EQ(console->card, EAcceleratorStatus::connecting);
        EXPECT_FALSE(console->switchEnabled);
        if (meanwhile) meanwhile();
        std::optional<json> report;
        auto failureReported = [&] {
            for (auto& r : server.requests())
                if (r.path == LMDataUploadManager::kTryReportPath && r.body.value("is_success", 1) == 0)
                    report = r.body;
            return report.has_value();
        };
        EXPECT_TRUE(pumpWithRealTime([&] { return console->card == EAcceleratorStatus::off; }, 20000));
        EXPECT_EQ(display.errors, std::vector<std::string>{shown});
        EXPECT_TRUE(console->switchEnabled);
        EXPECT_FALSE(console->switchOpen);
        EXPECT_FALSE(console->coverShown) << "the other tab is refused while the cover is up";
        EXPECT_TRUE(pumpWithRealTime(failureReported, 10000));
        if (report) EXPECT_EQ(report->at("error_detail").value("error_code", -999), code);
        EXPECT_EQ(manager->status, EAcceleratorStatus::off);
        LMUserManager::shared().userInfo.reset();
    }

    // An older helper runs from the installed file; `amendManifest` changes the installation's manifest.
    void expectAnOlderRunningHelperUpdatedByOneInstallation(
        const std::function<void(json&)>& amendManifest = {});

    std::string dir, bundled;
    HelperPaths paths;
    std::unique_ptr<hxtest::SocketActivation> activation;
    std::unique_ptr<PrivilegedHelperManager> helper;
    std::unique_ptr<AcceleratorProcessManager> manager;
    int successes = 0;
    int cancels = 0;
};

TEST_F(HelperInstallTest, BundledHelperCarriesItsVersionInASection) {
    EXPECT_EQ(readHelperVersion(bundled), "1.0.0.2222");
    EXPECT_FALSE(readHelperVersion(dir + "/manifest.json"));
    EXPECT_FALSE(readHelperVersion(dir + "/missing"));
}

TEST_F(HelperInstallTest, MissingToolIsInstalledAndTheNextCheckConnects) {
    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;
    make();
    auto apm = std::make_unique<AcceleratorProcessManager>(*helper, paths.channelDirectory,
                                                           appkit::NSUserDefaults::standardUserDefaults());
    bool connected = false;
    apm->connect([&connected] { connected = true; });
    ASSERT_TRUE(pumpUntil([&] { return connected; }));
    EXPECT_TRUE(helper->isConnected);
    EXPECT_TRUE(helper->processHelper);
    struct stat st {};
    ASSERT_EQ(::stat(paths.toolPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(hxtest::fileDigest(paths.toolPath), hxtest::fileDigest(bundled));
    std::ifstream socketUnit(dir + "/units/com.corvane.lumora.helper.socket");
    std::string unit((std::istreambuf_iterator<char>(socketUnit)), {});
    EXPECT_NE(unit.find("ListenStream=" + paths.socketPath), std::string::npos);
    EXPECT_EQ(activation->starts(), 1);

    // Connected: a new connect succeeds at once, with the newest closure, once.
    int newest = 0;
    apm->connect([&newest] { ++newest; });
    pumpUntil([&] { return newest > 0; }, 2000);
    EXPECT_EQ(newest, 1);
    apm.reset();

    // The installer's removal undoes the installation.
    EXPECT_EQ(helper->runInstallerWithRootPermission({"remove", paths.manifestPath}), 0);
    EXPECT_FALSE(fs::exists(paths.toolPath));
    EXPECT_FALSE(fs::exists(dir + "/units/com.corvane.lumora.helper.socket"));
}

TEST_F(HelperInstallTest, ABundledHelperWithAnotherDigestInstallsNothing) {
    writeManifest(std::string(64, '0'));
    make();
    int failures = 0;
    helper->installFailBlock = [&failures] { ++failures; };
    helper->checkInstall();
    MainQueue::drain();
    EXPECT_TRUE(helper->useLegacyInstall || helper->installRuns() >= 2);
    MainQueue::advance(1.0);  // the pause after the legacy installation
    MainQueue::advance(1.0);
    EXPECT_EQ(helper->installRuns(), 3) << "the chain ends after both ways failed";
    EXPECT_EQ(failures, 1) << "and says so once, so that the connect ends";
    EXPECT_FALSE(fs::exists(paths.toolPath));
    EXPECT_EQ(successes, 0);
}

TEST_F(HelperInstallTest, AnInstallationThatNeverMatchesEndsTheConsolesAttempt) {
    writeManifest(std::string(64, '0'));
    expectTheConsolesAttemptEnds(ConsoleController::kFailedGenericText, 0);
    EXPECT_EQ(helper->installRuns(), 3);
    EXPECT_FALSE(fs::exists(paths.toolPath));
}

TEST_F(HelperInstallTest, AMaskedHelperSocketEndsTheConsolesAttempt) {
    fs::create_directories(dir + "/units");
    fs::create_symlink("/dev/null", dir + "/units/com.corvane.lumora.helper.socket");
    expectTheConsolesAttemptEnds(ConsoleController::kFailedGenericText, 0);
    EXPECT_FALSE(fs::exists(paths.toolPath));
    EXPECT_EQ(helper->installRuns(), 1) << "no further installation";
    EXPECT_EQ(helper->lastPasteboardText, "sudo systemctl enable --now com.corvane.lumora.helper.socket");
}

// The helper dies while the sequence waits for the back end, before it posted any status: the off
// that the lost connection gives is the manager's status already.
TEST_F(HelperInstallTest, AHelperKilledBeforeAnyStatusEndsTheConsolesAttempt) {
    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;
    expectTheConsolesAttemptEnds(
        ConsoleController::kFailedGenericText, 0,
        [](hxtest::BackendServer& server) {
            server.setFault(LMAccConfigManager::kAccDetailPath, hxtest::BackendFault{0, nullptr, 3000});
        },
        [this] {
            ASSERT_TRUE(pumpWithRealTime([&] { return helper->isConnected; }));
            ASSERT_TRUE(activation->signalRunning(SIGKILL));
        });
}

// An account without a game area: the engine refuses the start at once, and the helper's off with
// the engine's code replaces its connecting in the channel. The application's main thread is busy
// for a moment after the start, so the off is all it fetches.
TEST_F(HelperInstallTest, AStartTheEngineRefusesEndsTheConsolesAttempt) {
    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;
    json group = {{"accelerate_object_no", 1}, {"zone_flag", "cn"}, {"split_flow_flag", ""}};
    json detail = {
        {"app_no", 7}, {"game_acct_permission", 1}, {"accelerate_object_group", json::array({group})}};
    const std::string statusFile = paths.channelDirectory + "/" +
                                   helper::kAccStatusChangeMessageNotification + helper::kMessageFileSuffix;
    auto postedStatus = [&] {
        std::ifstream in(statusFile);
        json message = json::parse(in, nullptr, false);
        return message.is_object() ? message.value("status", -1) : -1;
    };
    expectTheConsolesAttemptEnds(
        std::string(ConsoleController::kFailedPrefix) + "201010", 201010,
        [&](hxtest::BackendServer& server) {
            server.setAnswer(LMAccConfigManager::kAccDetailPath,
                             json{{"code", 0}, {"message", "success"}, {"data", detail}});
        },
        [&] {
            ASSERT_TRUE(pumpWithRealTime([&] { return fs::exists(statusFile); }));
            EXPECT_TRUE(hxtest::waitFor([&] { return postedStatus() == 2; }));
        });
}

TEST_F(HelperInstallTest, AnotherVersionOrUnknownLeadsToAnInstallation) {
    fs::create_directories(dir + "/libexec");
    // The installed helper carries no version: it answers "unknown".
    auto info = readHelperInfo(bundled);
    ASSERT_TRUE(info);
    std::string replacement = R"({"CFBundleName":"x"})";
    replacement.resize(info->dump().size() + 1, '\0');
    std::ofstream(dir + "/info") << replacement;
    ASSERT_EQ(hxtest::runCommand(
                  {"objcopy", "--update-section", ".hx_info_plist=" + dir + "/info", bundled, paths.toolPath})
                  .exitCode,
              0);
    EXPECT_FALSE(readHelperVersion(paths.toolPath));
    writeManifest(std::string(64, '0'));  // and the installation cannot replace it
    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;
    make();
    helper->checkInstall();
    ASSERT_TRUE(pumpUntil([&] { return helper->installRuns() >= 1; }));
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(fs::exists(paths.toolPath));
}

// An older helper installed and running (the check itself starts it): one installation under one
// password prompt replaces it, the running old one ends, and the next check hears the new version.
// The old one's connection, cut by that end, is no crash of the connect under way.
TEST_F(HelperInstallTest, AnOlderRunningHelperIsUpdatedByOneInstallation) {
    expectAnOlderRunningHelperUpdatedByOneInstallation();
}

// The tool file is replaced and a later step of the installation fails (the socket is served all the
// same): the old helper still ends, so that the next check hears the new one instead of asking for
// the password again.
TEST_F(HelperInstallTest, AnOlderRunningHelperEndsAlsoWhenEnablingFails) {
    expectAnOlderRunningHelperUpdatedByOneInstallation([](json& manifest) {
        manifest["enable"] = json::array({json::array({"/bin/true"}), json::array({"/bin/false"})});
    });
}

TEST_F(HelperInstallTest, AnOlderRunningHelperEndsAlsoWhenItsUnitsCannotBeWritten) {
    std::ofstream(dir + "/not-a-directory") << "x";
    expectAnOlderRunningHelperUpdatedByOneInstallation(
        [this](json& manifest) { manifest["unitDirectory"] = dir + "/not-a-directory/units"; });
}

void HelperInstallTest::expectAnOlderRunningHelperUpdatedByOneInstallation(
    const std::function<void(json&)>& amendManifest) {
    if (amendManifest) {
        json manifest = json::parse(std::ifstream(paths.manifestPath));
        amendManifest(manifest);
        std::ofstream(paths.manifestPath, std::ios::trunc) << manifest.dump();
    }
    fs::create_directories(dir + "/libexec");
    auto info = readHelperInfo(bundled);
    ASSERT_TRUE(info);
    const std::size_t section = info->dump().size() + 1;
    json older = *info;
    older["CFBundleShortVersionString"] = "1.0.0.1111";
    std::string text = older.dump();
    ASSERT_LE(text.size(), section);
    text.resize(section, '\0');
    std::ofstream(dir + "/older-info") << text;
    ASSERT_EQ(hxtest::runCommand({"objcopy", "--update-section", ".hx_info_plist=" + dir + "/older-info",
                                  bundled, paths.toolPath})
                  .exitCode,
              0);
    ASSERT_EQ(readHelperVersion(paths.toolPath), "1.0.0.1111");
    // The password prompt: counted, then the installer runs.
    const std::string prompts = dir + "/prompts";
    paths.pkexecPath = dir + "/pkexec";
    std::ofstream(paths.pkexecPath) << "#!/bin/sh\necho prompt >> " + prompts + "\nexec \"$@\"\n";
    ::chmod(paths.pkexecPath.c_str(), 0755);
    paths.alwaysAuthorize = true;
    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;

    make();
    manager = std::make_unique<AcceleratorProcessManager>(*helper, paths.channelDirectory,
                                                          appkit::NSUserDefaults::standardUserDefaults());
    int failures = 0;
    helper->installFailBlock = [&failures, managers = helper->installFailBlock] {
        ++failures;
        if (managers) managers();
    };
    auto recorder = std::make_shared<Recorder>();
    manager->addDelegate(recorder);
    bool connected = false;
    manager->connect([&connected] { connected = true; });
    // With the application's time-outs running: an installation that did not take goes on to the next.
    ASSERT_TRUE(pumpWithRealTime([&] { return connected || failures > 0; }, 60000));
    EXPECT_TRUE(connected);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(helper->installRuns(), 1);
    EXPECT_EQ(hxtest::runCommand({"wc", "-l", prompts}).output.substr(0, 2), "1 ") << "one password prompt";
    EXPECT_EQ(activation->starts(), 2) << "the old helper ended, the new one answered";
    EXPECT_EQ(readHelperVersion(paths.toolPath), "1.0.0.2222");

    std::optional<std::string> answer;
    ASSERT_TRUE(helper->processHelper);
    helper->processHelper->getVersion(
        [&answer](std::string v) { MainQueue::async([&answer, v] { answer = v; }); });
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, "1.0.0.2222 r2");
    pumpUntil([] { return false; }, 300);
    EXPECT_TRUE(recorder->changes.empty()) << "no crash was reported";
    EXPECT_TRUE(helper->isConnected);
}

TEST_F(HelperInstallTest, NoAnswerInTenSecondsIsNotFoundAndALateAnswerIsDropped) {
    fs::create_directories(dir + "/libexec");
    fs::copy_file(bundled, paths.toolPath);
    paths.installerPath = dir + "/no-installer";
    // A service that takes calls and does not answer them in time.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, paths.socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    make();
    helper->checkInstall();
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    MainQueue::advance(9.9);
    EXPECT_EQ(helper->installRuns(), 0);
    MainQueue::advance(0.2);
    EXPECT_EQ(helper->installRuns(), 1) << "not found: an installation";
    EXPECT_TRUE(helper->useLegacyInstall) << "the installer cannot run";

    // The first check's late answer finds its check over.
    hxplatform::xpc::FrameDecoder decoder;
    char buf[4096];
    std::string body;
    while (decoder.next(body) != hxplatform::xpc::FrameDecoder::Status::kFrame) {
        ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        decoder.feed(buf, static_cast<size_t>(n));
    }
    std::string err;
    auto request = hxplatform::xpc::decodeRequest(body, err);
    ASSERT_TRUE(request);
    std::string reply = hxplatform::xpc::encodeReply({request->id, "1.0.0.2222", ""});
    (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(successes, 0);
    EXPECT_FALSE(helper->isConnected);
    ::close(peer);
    ::close(listener);
}

TEST_F(HelperInstallTest, RefusedAuthorizationCancelsOnceAndEndsOff) {
    std::string standIn = dir + "/pkexec";
    std::ofstream(standIn) << "#!/bin/sh\nexit 126\n";
    ::chmod(standIn.c_str(), 0755);
    paths.pkexecPath = standIn;
    paths.alwaysAuthorize = true;
    make();
    manager = std::make_unique<AcceleratorProcessManager>(*helper, paths.channelDirectory,
                                                          appkit::NSUserDefaults::standardUserDefaults());
    auto recorder = std::make_shared<Recorder>();
    manager->addDelegate(recorder);
    // A connect asks for the helper while the status is off: the refusal reaches the delegates
    // through its own call, the status stays off.
    ASSERT_EQ(manager->status, EAcceleratorStatus::off);
    manager->connect([] { ADD_FAILURE() << "nothing was installed"; });
    MainQueue::drain();
    MainQueue::advance(5.0);
    EXPECT_EQ(recorder->cancelled, 1);
    EXPECT_TRUE(recorder->changes.empty());
    EXPECT_EQ(manager->status, EAcceleratorStatus::off);
    EXPECT_EQ(helper->installRuns(), 1) << "no further check";
    EXPECT_FALSE(helper->useLegacyInstall);
}

TEST_F(HelperInstallTest, AMaskedSocketPutsTheEnableCommandOnThePasteboard) {
    fs::create_directories(dir + "/units");
    fs::create_symlink("/dev/null", dir + "/units/com.corvane.lumora.helper.socket");
    make();
    helper->checkInstall();
    MainQueue::advance(5.0);
    EXPECT_EQ(helper->lastPasteboardText, "sudo systemctl enable --now com.corvane.lumora.helper.socket");
    EXPECT_EQ(helper->installRuns(), 1);
    EXPECT_FALSE(helper->useLegacyInstall);
    EXPECT_FALSE(fs::exists(paths.toolPath));
}

TEST_F(HelperInstallTest, KillingTheHelperGivesOffWithCrash) {
    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;
    make();
    manager = std::make_unique<AcceleratorProcessManager>(*helper, paths.channelDirectory,
                                                          appkit::NSUserDefaults::standardUserDefaults());
    auto recorder = std::make_shared<Recorder>();
    manager->addDelegate(recorder);
    bool connected = false;
    manager->connect([&connected] { connected = true; });
    ASSERT_TRUE(pumpUntil([&] { return connected; }));
    manager->status = EAcceleratorStatus::on;
    ASSERT_TRUE(activation->signalRunning(SIGKILL));
    ASSERT_TRUE(pumpUntil([&] { return manager->status == EAcceleratorStatus::off; }));
    EXPECT_FALSE(helper->isConnected);
    pumpUntil([&] { return !recorder->changes.empty(); }, 2000);
    EXPECT_EQ(recorder->changes, std::vector<EAcceleratorStatus>{EAcceleratorStatus::off});
}

TEST_F(HelperInstallTest, OneAccelerationFromStartToUserStop) {
    hxtest::BackendServer server(backendOptions());
    auto& defaults = appkit::NSUserDefaults::standardUserDefaults();
    const LMUserInfoModel user = signInAt(server, {"30001", "acc03", "secret-pw-123", "cred-session"});

    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;
    make();
    manager = std::make_unique<AcceleratorProcessManager>(*helper, paths.channelDirectory, defaults);
    auto recorder = std::make_shared<Recorder>();
    manager->addDelegate(recorder);
    bool connected = false;
    manager->connect([&connected] { connected = true; });
    ASSERT_TRUE(pumpUntil([&] { return connected; }));

    HXVPNConfigInfo record = LMAccConfigManager::makeDefaultVPNConfig(user);
    record.username = "acc03-shl-77-1";
    record.gameArea = "default";  // the engine takes no start without one
    record.nodeIp = "127.0.0.1";
    record.login_token = "tok-secret-456";
    record.divertInfo = {{"ns_server", {{"server", "127.0.0.53"}}}};
    auto [config, cn2] = LMAccConfigManager::buildHelperConfig(record);
    manager->startAcceleration(config, cn2);

    // From here the delayed steps run in virtual time, which follows the helper's real time.
    ASSERT_TRUE(pumpWithRealTime([&] { return manager->status == EAcceleratorStatus::on; }));
    EXPECT_TRUE(manager->isAccSuccess);
    manager->stopAcceleration(true);
    ASSERT_TRUE(pumpWithRealTime([&] { return manager->status == EAcceleratorStatus::off; }));
    // The channel keeps only each identifier's latest message, so a status the helper replaced
    // quickly (connecting, disconnecting) may never be fetched; on and the final off always are.
    ASSERT_FALSE(recorder->changes.empty());
    EXPECT_EQ(recorder->changes.back(), EAcceleratorStatus::off);
    EXPECT_NE(std::find(recorder->changes.begin(), recorder->changes.end(), EAcceleratorStatus::on),
              recorder->changes.end());
    EXPECT_TRUE(helper->isConnected);
    MainQueue::advance(1.05);
    EXPECT_FALSE(helper->isConnected) << "the connection is reset 1.0 s after IDLE";
    EXPECT_FALSE(helper->processHelper);
    ASSERT_TRUE(pumpWithRealTime([&] {
        for (auto& r : server.requests())
            if (r.path == LMDataUploadManager::kQualityReportPath) return true;
        return false;
    }));

    LMUserManager::shared().userInfo.reset();
}

// The console from the click to the helper and back: the sequence asks the reference back end, the
// real helper service gets the start, and the card follows the statuses the helper posts.
TEST_F(HelperInstallTest, TheConsoleRunsAnAccelerationThroughTheHelper) {
    hxtest::BackendServer server(backendOptions());
    auto& defaults = appkit::NSUserDefaults::standardUserDefaults();
    defaults.removeObjectForKey(ConsoleController::kLastAccDedicatedLine);
    signInAt(server, {"30002", "acc04", "secret-pw-789", "cred-console"});

    std::string error;
    ASSERT_TRUE(activation->start(error)) << error;
    make();
    manager = std::make_unique<AcceleratorProcessManager>(*helper, paths.channelDirectory, defaults);
    auto console = std::make_shared<ConsoleController>(ConsoleAccelerator::manager(*manager), defaults);
    std::vector<EAcceleratorStatus> cards;
    struct CardRecorder : ConsoleDisplay {
        std::vector<EAcceleratorStatus>* cards;
        std::vector<std::string> errors;
        void updateStatusCard(EAcceleratorStatus s) override { cards->push_back(s); }
        void hudError(const std::string& text) override { errors.push_back(text); }
    } display;
    display.cards = &cards;
    console->display = &display;
    console->bindAccelerationState();
    ASSERT_TRUE(pumpUntil([&] { return console->chooseLineModel.has_value(); }));

    console->switchOpen = true;
    console->toggleAcceleration();
    EXPECT_EQ(console->card, EAcceleratorStatus::connecting);
    ASSERT_TRUE(pumpWithRealTime([&] { return console->card == EAcceleratorStatus::on; }))
        << display.errors.size();
    EXPECT_TRUE(console->isConnected);
    EXPECT_TRUE(display.errors.empty());
    ASSERT_TRUE(pumpWithRealTime([&] {
        for (auto& r : server.requests())
            if (r.path == LMDataUploadManager::kTryReportPath) return r.body.value("is_success", 0) == 1;
        return false;
    }));

    // A stop from the switch ends the engine; the off that follows shows no failure.
    console->switchOpen = false;
    console->toggleAcceleration();
    EXPECT_EQ(console->card, EAcceleratorStatus::disconnecting);
    ASSERT_TRUE(pumpWithRealTime([&] { return console->card == EAcceleratorStatus::off; }));
    EXPECT_TRUE(display.errors.empty());
    EXPECT_FALSE(console->coverShown);
    EXPECT_EQ(cards.front(), EAcceleratorStatus::off);
    MainQueue::advance(1.05);
    LMUserManager::shared().userInfo.reset();
}

}  // namespace

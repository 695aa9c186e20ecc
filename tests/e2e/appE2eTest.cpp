// The application end to end, offscreen: signed in on the sign-in screen
// against hx-backend, a click on the console's switch runs the connect
// sequence, the real helper (started by its socket in the client namespace)
// gets the start configuration and signs the engine in at hx-relay, and the card
// follows the statuses the helper posts; a second click ends the engine. The
// application program started again against the same helper connects on its
// first click. A picture of every card state lands in the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "KRLog/Classes/krLogManager.h"
#include "app/Main/Home/ViewControllers/consoleController.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/Models/lmAccDetailModel.h"
#include "app/Services/Models/lmAccGlobalConfig.h"
#include "app/Services/Models/lmAccOtherInfo.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/Models/lmSplitFlow.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Services/lmAccConfigManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "app/Services/privilegedHelperManager.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "app/appDelegate.h"
#include "helper/helperLog.h"
#include "platform/appkit/clock.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsUserDefaults.h"
#include "tests/support/command.h"
#include "tests/support/e2e/appE2eSetup.h"
#include "tests/support/e2e/appScenario.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/qtEnvironment.h"
#include "tests/unit/KRLog/krLogLineDecrypt.h"

using namespace hxapp;
using appkit::MainQueue;
using nlohmann::json;
using Addr = hxtest::E2eAddresses;
using namespace std::chrono_literals;

namespace {

QJsonValue toQt(const json& value) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json::array({value}).dump())).array().at(0);
}

// The first JSON document the helper's log carries after `marker` (it may span lines); null when
// there is none.
json loggedDocument(const std::string& log, const std::string& marker) {
    auto at = log.find(marker);
    if (at == std::string::npos) return nullptr;
    std::istringstream in(log.substr(at + marker.size()));
    json doc;
    try {
        in >> doc;  // reads one value and leaves the rest of the log
    } catch (const json::exception&) {
        return nullptr;
    }
    return doc;
}

class AppE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        topology = std::make_unique<hxtest::E2eTopology>();
    }

    // The far side, with a line whose path node lists `hops` relay hops.
    void begin(size_t hops) {
        setup = std::make_unique<hxtest::AppE2eSetup>(
            *topology,
            hxtest::AppE2eSetup::Programs{HX_HELPER_PATH, HX_RELAY_PATH, HX_BACKEND_PATH, HX_E2E_FIXTURES},
            hops);
        std::string error;
        ASSERT_TRUE(setup->start(error)) << error;
        hxtest::applyUserDefaults(setup->userDefaults());
        // The application as it runs: its timers and delays on the real clock.
        appkit::Clock::useRealTime();
    }

    struct Run {
        bool ok = false;
        std::string failure;
        std::vector<hxtest::CardState> states;
        bool heartbeatArrived = false;
        std::string tunnelAnswer;
        std::string tunnelSeenFrom;  // the address the server saw
    };

    // Signs in, switches on and, while connected, fetches from the tunnelled prefix once the hop
    // session's control connection, opened before the tun was up, has carried a heartbeat to the
    // relay with the tun's routes in place; then switches off.
    Run switchOnFetchAndOff(const std::string& pictures) {
        appDelegate = std::make_shared<AppDelegate>();
        appkit::NSApplication::shared().setDelegate(appDelegate);
        appkit::NSApplication::shared().finishLaunching();
        std::filesystem::create_directories(pictures);
        hxtest::AppScenario scenario(
            {hxtest::AppE2eSetup::kAccount, hxtest::AppE2eSetup::kPassword, pictures});
        Run run;
        scenario.whileConnected = [&](std::function<void()> proceed) {
            // The heartbeat must come on the connection that signed in, not on one the session had
            // to open again after the tun's routes swallowed the first.
            auto signedIn = setup->relay().log().waitFor("hop_connect", {{"result", "success"}}, 5s);
            const json sameConnection = {{"connection", signedIn ? (*signedIn)["connection"] : json()}};
            run.heartbeatArrived =
                signedIn && setup->relay().log().waitFor("hop_heartbeat", sameConnection, 20s);
            auto r =
                hxtest::runCommand({"ip", "netns", "exec", topology->client().name(), "curl", "-sS", "--fail",
                                    "-m", "10", std::string("http://") + Addr::tunnelServer + "/tunnel.txt"});
            run.tunnelAnswer = r.output;
            run.tunnelSeenFrom = topology->httpClientOf("/tunnel.txt");
            proceed();
        };
        bool done = false;
        scenario.start([&](bool result) {
            done = true;
            run.ok = result;
        });
        EXPECT_TRUE(hxtest::pumpUntil([&] { return done; }, 240000)) << "the scenario did not end";
        for (const auto& s : scenario.states())
            std::cout << "card: " << hxtest::AppScenario::describe(s) << "\n";
        run.failure = scenario.failure();
        run.states = scenario.states();
        return run;
    }

    // The card went on and off again, and the tunnelled fetch rode the relay.
    static void expectConnectedThroughTheRelay(const Run& run) {
        ASSERT_TRUE(run.ok) << run.failure;
        std::vector<std::string> shown;
        for (const auto& s : run.states) shown.push_back(s.status);
        ASSERT_EQ(shown, (std::vector<std::string>{"未连接", "连接中···", "已连接", "断开中···", "未连接"}));
        EXPECT_TRUE(run.heartbeatArrived) << "the signed-in control connection still reaches the relay";
        EXPECT_EQ(run.tunnelAnswer, hxtest::E2eTopology::fileText("tunnel.txt"));
        EXPECT_EQ(run.tunnelSeenFrom, Addr::relay);
    }

    void TearDown() override {
        if (HasFailure() && setup) {
            std::cout << "[ helper log ]\n" << hxtest::logTail(setup->helperLog(), 200);
            std::cout << "[ relay ]\n" << hxtest::logTail(setup->relay().output(), 40);
        }
        LMToastView::shared().dismiss();
        LMProgressHUD::hide();
        MainQueue::drain();
        appkit::NSApplication::shared().reset();
        appkit::MainWindowReference::set(nullptr);
        MainQueue::reset();
        setup.reset();
        topology.reset();
    }

    bool requested(const std::string& path) const {
        for (const auto& r : setup->backendRequests())
            if (r.value("path", "") == path) return true;
        return false;
    }

    // The two start dictionaries the console assembles from the back end's answers, with the
    // group id and user the run used.
    std::pair<json, json> expectedStartDictionaries() const {
        const json& answers = setup->backendAnswers();
        auto data = [&](const char* path) { return toQt(answers.at(path).at("data")); };
        ConsoleController console(ConsoleAccelerator::manager(AcceleratorProcessManager::shared()),
                                  appkit::NSUserDefaults::standardUserDefaults());
        console.vpnConfig = LMAccConfigManager::makeDefaultVPNConfig(LMUserManager::shared().userInfo);
        const std::string node = hxtest::AppE2eSetup::kNodeId;
        console.applyAccDetail(LMAccDetailModel(data(LMAccConfigManager::kAccDetailPath)), node);
        console.applyGlobalConfig(LMAccGlobalConfig(data(LMAccConfigManager::kGlobalConfigPath)));
        console.applyTrafficLine(LMAccOtherInfo(data(LMAccConfigManager::kTrafficLinePath)), node);
        console.applyDivertConfig(LMSplitFlow(data(LMAccConfigManager::kSplitFlowPath)));
        console.applyUpNode(LMAccUpNode(toQt(answers.at(LMAccConfigManager::kUpNodePath).at("data").at(0))));
        return LMAccConfigManager::buildHelperConfig(*console.vpnConfig);
    }

    // The VPN log's lines, decrypted.
    static std::vector<std::string> vpnLogLines() {
        std::string text;
        KRLogManager::getVpnLog([&](const std::string& t) { text = t; });
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string hex; std::getline(in, hex);)
            if (!hex.empty())
                lines.push_back(hxtest::decryptLine(hex, KRLogManager::kLineKey, KRLogManager::kLineIV));
        return lines;
    }

    std::unique_ptr<hxtest::E2eTopology> topology;
    std::unique_ptr<hxtest::AppE2eSetup> setup;
    std::shared_ptr<AppDelegate> appDelegate;
};

TEST_F(AppE2e, SignedInTheSwitchConnectsThroughTheRelayAndStopsTheEngine) {
    begin(1);
    const Run run = switchOnFetchAndOff(std::string(HX_TEST_OUTPUT_DIR) + "/app-e2e");
    expectConnectedThroughTheRelay(run);

    // The card, state by state.
    const auto& states = run.states;
    ASSERT_EQ(states.size(), 5u);
    EXPECT_TRUE(states[1].spinner);
    EXPECT_TRUE(states[1].switchOpen);
    EXPECT_FALSE(states[1].switchEnabled);
    EXPECT_TRUE(states[1].cover);
    EXPECT_FALSE(states[2].spinner);
    EXPECT_TRUE(states[2].switchOpen);
    EXPECT_EQ(states[2].toast, "连接成功");
    EXPECT_FALSE(states[4].switchOpen);
    EXPECT_FALSE(states[4].cover);
    for (const auto& s : states) EXPECT_TRUE(std::filesystem::exists(s.png)) << s.status;
    // The engine reached the relay: the path node's hop session for the fixture user's line, and
    // its data links.
    auto hop = setup->relay().log().waitFor("hop_connect", {{"result", "success"}}, std::chrono::seconds(5));
    ASSERT_TRUE(hop);
    EXPECT_EQ((*hop)["user"].value("username", ""), "tester-shl-1001-1");
    EXPECT_EQ((*hop)["user"].value("dev_type", ""), "60");
    EXPECT_TRUE(
        setup->relay().log().waitFor("multi_link_connect", {{"accepted", true}}, std::chrono::seconds(5)));

    // The helper got the start configuration the console assembles for these answers.
    const std::string helperLog = setup->helperLog();
    json acc = loggedDocument(helperLog, "startConfig:");
    json cn2 = loggedDocument(helperLog, "diverConfig:");
    ASSERT_TRUE(acc.is_object()) << "no start configuration in the helper's log";
    ASSERT_TRUE(cn2.is_object());
    auto [expectedAcc, expectedCn2] = expectedStartDictionaries();
    // As the helper logs them: secrets masked; the event id is drawn per start and the helper adds
    // its local block to the cn2 dictionary.
    expectedAcc = json::parse(helper::maskSecrets(expectedAcc.dump()));
    expectedCn2 = json::parse(helper::maskSecrets(expectedCn2.dump()));
    for (json* doc : {&acc, &expectedAcc}) doc->at("client").erase("eventId");
    cn2.erase("local");
    EXPECT_EQ(acc, expectedAcc);
    EXPECT_EQ(cn2, expectedCn2);
    EXPECT_EQ(acc["server"], (json{{"address", Addr::relay}, {"port", 9999}}));
    EXPECT_EQ(acc["client"]["username"], "tester-shl-1001-1");
    EXPECT_EQ(cn2["divert"], setup->divert());

    // The back end: one successful attempt report, then the quality report of the stop.
    ASSERT_TRUE(hxtest::pumpUntil([&] { return requested(LMDataUploadManager::kQualityReportPath); }, 20000));
    int tries = 0;
    for (const auto& r : setup->backendRequests()) {
        EXPECT_EQ(r.value("violation", ""), "") << r.dump();
        if (r.value("path", "") != LMDataUploadManager::kTryReportPath) continue;
        ++tries;
        EXPECT_EQ(r["body"].value("is_success", -1), 1) << r.dump();
    }
    EXPECT_EQ(tries, 1);

    // The engine ended, and the application dropped the helper's connection after "IDLE".
    EXPECT_NE(helperLog.find("\"eventName\":\"IDLE\""), std::string::npos);
    EXPECT_TRUE(hxtest::pumpUntil([] { return !PrivilegedHelperManager::shared().isConnected; }, 5000));

    // The VPN log decrypts to the milestones, in order.
    const std::vector<std::string> milestones = {"加速状态：主进程与子进程建立连接",
                                                 "加速状态：主进程连接子进程成功",
                                                 "加速状态：启动加速",
                                                 "加速状态：连接成功",
                                                 "加速状态：停止加速",
                                                 "加速状态：断开连接"};
    std::vector<std::string> found;
    for (const auto& line : vpnLogLines())
        for (const auto& m : milestones)
            // Each doorbell fetches the channel's latest status, so the rings of the stop may all
            // read "IDLE" and each writes its milestone: repeats in a row count once.
            if (line.find("]:" + m) != std::string::npos && (found.empty() || found.back() != m))
                found.push_back(m);
    EXPECT_EQ(found, milestones);

    // No password or credential in anything the helper or the relay wrote.
    for (const auto& path : setup->writtenFiles()) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& secret : setup->secrets()) {
            if (secret.empty()) continue;
            EXPECT_EQ(text.str().find(secret), std::string::npos) << secret << " in " << path;
        }
    }
}

// The user starts the application again, against the same helper: the channel still holds the first
// run's last status when the second run begins to listen, and its first click connects all the same.
TEST_F(AppE2e, ASecondApplicationRunConnectsThroughTheSameHelper) {
    begin(1);
    const Run first = switchOnFetchAndOff(std::string(HX_TEST_OUTPUT_DIR) + "/app-e2e-first-run");
    expectConnectedThroughTheRelay(first);
    // The first run lets go of the helper, and ends.
    ASSERT_TRUE(hxtest::pumpUntil([] { return !PrivilegedHelperManager::shared().isConnected; }, 5000));
    appkit::NSApplication::shared().reset();

    // The second run is the application program itself, signed in from the first run's cache; its
    // own runtime directory keeps it from handing over to any other instance on the machine.
    const std::string home = setup->directory() + "/second-run";
    std::filesystem::create_directories(home + "/runtime");
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
    const std::string document = home + "/scenario.json";
    std::ofstream(document) << json{{"defaults", setup->userDefaults()},
                                    {"account", hxtest::AppE2eSetup::kAccount},
                                    {"password", hxtest::AppE2eSetup::kPassword},
                                    {"pictures", std::string(HX_TEST_OUTPUT_DIR) + "/app-e2e-second-run"}}
                                       .dump();
    std::filesystem::create_directories(std::string(HX_TEST_OUTPUT_DIR) + "/app-e2e-second-run");
    const auto second = hxtest::runCommand({"timeout", "300", "env", "HX_APP_SCENARIO=" + document,
                                            "XDG_RUNTIME_DIR=" + home + "/runtime", HX_APP_PATH});
    std::vector<std::string> shown;
    std::istringstream lines(second.output);
    const std::string cardLine = "app: card: \"";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("app: ", 0) == 0) std::cout << line << "\n";
        if (line.rfind(cardLine, 0) == 0)
            shown.push_back(line.substr(cardLine.size(), line.find('"', cardLine.size()) - cardLine.size()));
    }
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(shown, (std::vector<std::string>{"未连接", "连接中···", "已连接", "断开中···", "未连接"}));

    // Each run's click reached the engine with a start of its own.
    const std::string helperLog = setup->helperLog();
    size_t starts = 0;
    for (auto at = helperLog.find("configJson:"); at != std::string::npos; at = helperLog.find("configJson:", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u);
    int tries = 0;
    for (const auto& r : setup->backendRequests())
        if (r.value("path", "") == LMDataUploadManager::kTryReportPath) {
            ++tries;
            EXPECT_EQ(r["body"].value("is_success", -1), 1) << r.dump();
        }
    EXPECT_EQ(tries, 2);
}

// A line whose path node lists two hops: the hop session names both, the relay answers for the
// chain, and the tunnelled fetch still rides the relay.
TEST_F(AppE2e, ALineOfTwoHopsConnectsThroughTheRelay) {
    begin(2);
    const Run run = switchOnFetchAndOff(std::string(HX_TEST_OUTPUT_DIR) + "/app-e2e-two-hops");
    expectConnectedThroughTheRelay(run);
    auto hop = setup->relay().log().waitFor("hop_connect", {{"result", "success"}}, 5s);
    ASSERT_TRUE(hop);
    EXPECT_EQ((*hop)["nodes"].size(), 2u) << hop->dump();
    EXPECT_EQ(loggedDocument(setup->helperLog(), "startConfig:")["multiLink"][0]["path"].size(), 2u);
}

}  // namespace

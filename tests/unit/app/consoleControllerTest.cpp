// The console's view-free controller: selection restore, configuration row, expiry texts, remark
// targets and saves, tabs, and the connect sequence against the reference back end on loopback, in
// virtual time, with a recording acceleration manager in place of the helper.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <functional>

#include "app/Main/Home/ViewControllers/consoleController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/Models/lmAccGlobalConfig.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/lmAccConfigManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"

using namespace hxapp;
using appkit::MainQueue;
using appkit::NSUserDefaults;
using nlohmann::json;

namespace {

// The credential the back end is told of for uid 30001 in SetUp, and that the fixture's user
// record carries as its login_credential.
constexpr char kCredential[] = "cred-console";

using hxtest::pumpUntil;

// Pumps events for a fixed time. The predicate never holds, so the call returns only when
// pumpUntil gives up after ms, which lets late requests and answers arrive before counts are
// checked.
void settle(int ms = 150) {
    pumpUntil([] { return false; }, ms);
}

// Stands in for the acceleration manager. status and isUserStop return whatever the test sets, and
// connect counts its calls. Only when connectSucceeds does connect queue its success callback on
// the main queue, to run at a later drain. Start and stop calls are recorded in order, and a stop
// also sets the userStop flag the controller can read afterwards.
struct FakeAccelerator : ConsoleAccelerator {
    EAcceleratorStatus current = EAcceleratorStatus::off;
    bool userStop = false;
    int connects = 0;
    bool connectSucceeds = true;
    std::vector<std::pair<json, json>> starts;
    std::vector<bool> stops;
    std::int64_t gameId = 0;
    EAcceleratorStatus status() const override { return current; }
    bool isUserStop() const override { return userStop; }
    void addDelegate(const std::shared_ptr<AcceleratorProcessManagerDelegate>&) override {}
    void setAccingGameId(std::int64_t id) override { gameId = id; }
    void connect(std::function<void()> success) override {
        ++connects;
        if (connectSucceeds) MainQueue::async(std::move(success));
    }
    void startAcceleration(json config, json cn2) override { starts.emplace_back(config, cn2); }
    void stopAcceleration(bool isUserStop) override {
        stops.push_back(isUserStop);
        userStop = isUserStop;
    }
};

// Records every display call: texts go into per-kind vectors in call order and the argument-less
// calls are counted, so tests can compare exact sequences of toasts and HUD messages.
struct RecordingDisplay : ConsoleDisplay {
    std::vector<std::string> toasts, hudErrors, hudSuccesses, hudLoadings;
    int renders = 0, hudHides = 0, spinners = 0;
    void startStatusSpinner() override { ++spinners; }
    void renderLineList() override { ++renders; }
    void toast(const std::string& t) override { toasts.push_back(t); }
    void hudError(const std::string& t) override { hudErrors.push_back(t); }
    void hudSuccess(const std::string& t) override { hudSuccesses.push_back(t); }
    void hudLoading(const std::string& t) override { hudLoadings.push_back(t); }
    void hudHide() override { ++hudHides; }
};

// Derives a public IP from the id when none is given, so id "n11" drops its first character and
// gives 192.0.2.11. The id must not be empty, because substr(1) on an empty string throws.
LMAccNodePtr node(const std::string& id, const std::string& status = "normal", const std::string& ip = "") {
    auto n = std::make_shared<LMAccNode>();
    n->id = id;
    n->status = status;
    n->publicIp = ip.empty() ? "192.0.2." + id.substr(1) : ip;
    return n;
}

// A line starts unfolded exactly when it has nodes, the same rule the list loaded from the back
// end is checked against.
LMLineModel line(const std::string& id, const std::string& status, std::vector<LMAccNodePtr> nodes) {
    LMLineModel l;
    l.id = id;
    l.name = "line " + id;
    l.status = status;
    l.nodeList = std::move(nodes);
    l.isUnfold = !l.nodeList.empty();
    return l;
}

class ConsoleControllerTest : public ::testing::Test {
protected:
    // Each test gets a fresh back end on loopback with the per-run certificate. The shared
    // settings point the HTTP manager at it through its base-URL and CA-file keys, and its
    // settings are reloaded only after both are written. The remembered-selection and split-flow
    // keys are cleared so no earlier test's choice leaks in, and the static tryStart is reset. A
    // new controller is then built over the fake accelerator and wired to the recording display.
    void SetUp() override {
        MainQueue::reset();
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        hxtest::BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<hxtest::BackendServer>(options);
        server->addUser(kCredential, json{{"uid", "30001"}});
        defaults.setObject(QString::fromStdString(server->baseURL()), LMHttpRequestManager::kBaseURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        LMHttpRequestManager::shared().reloadSettings();
        for (const char* key :
             {ConsoleController::kSelectedTabIndex, ConsoleController::kLastAccDedicatedLine,
              ConsoleController::kLastAccGroupNode, LMDataUploadManager::kLastChooseLineNodeID,
              LMDataUploadManager::kRecentAccNodeIP, LMDataUploadManager::kLastAccAppNo,
              LMAccConfigManager::kSplitFlowKeyKey})
            defaults.removeObjectForKey(key);
        LMDataUploadManager::tryStart = false;
        user.uid = "30001";
        user.authAccount = "acc01";
        user.authPassword = "pw-1";
        user.login_credential = kCredential;
        LMUserManager::shared().userInfo = user;
        accelerator = std::make_shared<FakeAccelerator>();
        console = std::make_shared<ConsoleController>(accelerator, defaults);
        console->display = &display;
        // The provider copies user on every call, so a test that changes user.agent_uid affects
        // the controller's next read without rebuilding it.
        console->user = [this] { return std::optional<LMUserInfoModel>(user); };
    }
    void TearDown() override {
        // Releases the controller before clearing queued main-queue work, the shared user record
        // and the server, undoing what SetUp installed.
        console.reset();
        MainQueue::reset();
        LMUserManager::shared().userInfo.reset();
        server.reset();
    }
    // Filters the server's recorded requests by exact path, keeping the order in which the server
    // lists them.
    std::vector<hxtest::BackendRequestRecord> requestsTo(const std::string& path) {
        std::vector<hxtest::BackendRequestRecord> out;
        for (auto& r : server->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    std::string remembered(const char* key) { return defaults.stringForKey(key).value_or(""); }
    // A dedicated choice is stored as its line cut down to one node, so the chosen node is the
    // first in chooseLineModel. The result is "" when nothing is chosen or the line has no nodes.
    std::string chosenDedicated() {
        return console->chooseLineModel && !console->chooseLineModel->nodeList.empty()
                   ? console->chooseLineModel->nodeList.front()->id
                   : "";
    }
    // Loads the dedicated list from the back end and waits for it.
    void loadDedicated() {
        console->requestDedicatedLines(true, false);
        ASSERT_TRUE(pumpUntil([&] { return !console->lineDatas.empty(); }));
    }
    // A click on the switch that starts an attempt, then the 3 s wait.
    void clickAndWait() {
        // switchOpen is set as a click would leave it, before toggleAcceleration runs.
        console->switchOpen = true;
        console->toggleAcceleration();
        // The connect step fires 3 s after the click in virtual time. Advancing the main queue by
        // exactly 3.0 and draining it runs that step without real waiting.
        MainQueue::advance(3.0);
        MainQueue::drain();
    }
    // An attempt is over either when the card fell back to off (failure) or when the helper was
    // asked to start (success); tests pump until one of them holds.
    bool attemptEnded() { return console->card == EAcceleratorStatus::off || !accelerator->starts.empty(); }

    // The process-wide settings store, shared with the controller and the managers; this is why
    // SetUp clears the keys the controller writes.
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    std::unique_ptr<hxtest::BackendServer> server;
    LMUserInfoModel user;
    std::shared_ptr<FakeAccelerator> accelerator;
    std::shared_ptr<ConsoleController> console;
    RecordingDisplay display;
};

// Table over restoreDedicatedSelection, where each case sets the list, the current choice, the
// remembered node id, launch or refresh, and the accelerator status. A remembered node is kept
// when usable, on refresh, or while accelerating. Otherwise the restore picks the first node of
// the first line that is usable and has nodes, and it picks nothing when no such line exists.
TEST_F(ConsoleControllerTest, DedicatedSelectionRestoreTable) {
    struct Case {
        const char* name;
        std::vector<LMLineModel> lines;
        std::string current;     // chosen before the list arrived
        std::string remembered;  // under the dedicated key
        bool initial;
        EAcceleratorStatus status;
        std::string expected;  // chosen node after the restore, "" none
    };
    auto lines = [] {
        return std::vector<LMLineModel>{line("1", "normal", {node("n11")}),
                                        line("2", "normal", {node("n21", "invalid")})};
    };
    std::vector<Case> cases = {
        {"first launch picks the first usable line's first node",
         {line("1", "invalid", {node("n11")}), line("2", "normal", {}),
          line("3", "normal", {node("n31"), node("n32")})},
         "",
         "",
         true,
         EAcceleratorStatus::off,
         "n31"},
        {"a remembered invalid node on launch falls back", lines(), "", "n21", true, EAcceleratorStatus::off,
         "n11"},
        {"a remembered invalid node on refresh stays", lines(), "", "n21", false, EAcceleratorStatus::off,
         "n21"},
        {"a remembered usable node on launch is kept", lines(), "", "n11", true, EAcceleratorStatus::off,
         "n11"},
        {"the current choice wins over the remembered one", lines(), "n21", "n11", false,
         EAcceleratorStatus::off, "n21"},
        {"accelerating keeps a remembered invalid node", lines(), "", "n21", true, EAcceleratorStatus::on,
         "n21"},
        {"accelerating with the remembered node gone changes nothing", lines(), "gone", "gone", true,
         EAcceleratorStatus::on, "gone"},
        {"a remembered node gone while off falls back", lines(), "", "gone", true, EAcceleratorStatus::off,
         "n11"},
        {"all lines invalid and nothing remembered: nothing chosen",
         {line("1", "invalid", {node("n11")}), line("2", "invalid", {node("n21")})},
         "",
         "",
         true,
         EAcceleratorStatus::off,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys are cleared each round so that only c.remembered drives the restore, since the
        // restore itself writes both of them.
        defaults.removeObjectForKey(ConsoleController::kLastAccDedicatedLine);
        defaults.removeObjectForKey(LMDataUploadManager::kLastChooseLineNodeID);
        if (!c.remembered.empty())
            defaults.setObject(QString::fromStdString(c.remembered),
                               ConsoleController::kLastAccDedicatedLine);
        console->chooseLineModel.reset();
        // The current choice sits on a line "x" that is not in the list, so a kept choice can be
        // told apart from one re-picked out of lineDatas.
        if (!c.current.empty()) console->chooseLineModel = line("x", "normal", {node(c.current)});
        accelerator->current = c.status;
        console->lineDatas = c.lines;
        console->restoreDedicatedSelection(c.initial);
        EXPECT_EQ(chosenDedicated(), c.expected);
        // A restored or re-picked node must be written under both the dedicated key and the upload
        // manager's line-node key; the kept "gone" choice is not checked there.
        if (!c.expected.empty() && c.expected != "gone") {
            EXPECT_EQ(remembered(ConsoleController::kLastAccDedicatedLine), c.expected);
            EXPECT_EQ(remembered(LMDataUploadManager::kLastChooseLineNodeID), c.expected);
            // The chosen pair is the whole line cut to the one node.
            EXPECT_EQ(console->chooseLineModel->nodeList.size(), 1u);
        }
    }
    // The last case left nothing chosen, so the configuration row shows the no-line text.
    console->updateConfigRow();
    EXPECT_EQ(console->configIPText, ConsoleController::kNoLineText);
}

// The same rules for the network tab's flat node list, with one difference: when every node is
// invalid, the first node is still chosen, whereas the dedicated restore then chooses nothing.
TEST_F(ConsoleControllerTest, NetworkSelectionRestoreTable) {
    struct Case {
        const char* name;
        std::vector<LMAccNodePtr> nodes;
        std::string current, remembered;
        bool initial;
        EAcceleratorStatus status;
        std::string expected;
    };
    auto nodes = [] { return std::vector<LMAccNodePtr>{node("g1"), node("g2", "invalid")}; };
    std::vector<Case> cases = {
        {"first launch: first usable node",
         {node("g1", "invalid"), node("g2")},
         "",
         "",
         true,
         EAcceleratorStatus::off,
         "g2"},
        {"every node invalid: the first one",
         {node("g1", "invalid"), node("g2", "invalid")},
         "",
         "",
         true,
         EAcceleratorStatus::off,
         "g1"},
        {"remembered invalid on launch falls back", nodes(), "", "g2", true, EAcceleratorStatus::off, "g1"},
        {"remembered invalid on refresh stays", nodes(), "", "g2", false, EAcceleratorStatus::off, "g2"},
        {"accelerating keeps a remembered invalid node", nodes(), "", "g2", true, EAcceleratorStatus::on,
         "g2"},
        {"accelerating with the node gone changes nothing", nodes(), "gone", "", true, EAcceleratorStatus::on,
         "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removeObjectForKey(ConsoleController::kLastAccGroupNode);
        if (!c.remembered.empty())
            defaults.setObject(QString::fromStdString(c.remembered), ConsoleController::kLastAccGroupNode);
        // A current choice is a fresh node with its own IP rather than one taken from the list.
        console->chooseGroupNode = c.current.empty() ? nullptr : node(c.current, "normal", "192.0.2.99");
        accelerator->current = c.status;
        console->lineGroupDatas = c.nodes;
        console->restoreNetworkSelection(c.initial);
        EXPECT_EQ(console->chooseGroupNode ? console->chooseGroupNode->id : "", c.expected);
        // Every restored choice, including a remembered invalid node kept on refresh, is written
        // back under the group key.
        if (c.expected != "gone") {
            EXPECT_EQ(remembered(ConsoleController::kLastAccGroupNode), c.expected);
        }
    }
    // A tap chooses without touching the restore key; a stale position does nothing.
    console->lineGroupDatas = nodes();
    defaults.setObject(QString("g1"), ConsoleController::kLastAccGroupNode);
    // Index 1 picks g2 and records it only under the upload manager's line-node key.
    console->selectNetworkNodeAt(1);
    EXPECT_EQ(console->chooseGroupNode->id, "g2");
    EXPECT_EQ(remembered(ConsoleController::kLastAccGroupNode), "g1");
    EXPECT_EQ(remembered(LMDataUploadManager::kLastChooseLineNodeID), "g2");
    // Index 2 is past the end of the two-node list and leaves the choice unchanged.
    console->selectNetworkNodeAt(2);
    EXPECT_EQ(console->chooseGroupNode->id, "g2");
}

// With agent_uid 0 the stored tab index is ignored and the dedicated tab loads. With agent_uid 1,
// a stored 1 selects network and a stored 0 selects dedicated, and agent_uid 7 with stored 5 also
// lands on dedicated. Each load must send exactly one list request to the tab's path with
// client_type=60 and no violation recorded.
TEST_F(ConsoleControllerTest, InitialTabTable) {
    struct Case {
        std::int64_t agentUid;
        std::optional<int> stored;
        LMTabType tab;
        const char* path;
    };
    std::vector<Case> cases = {
        {0, std::nullopt, LMTabType::dedicated, ConsoleController::kDedicatedLinesPath},
        {0, 1, LMTabType::dedicated, ConsoleController::kDedicatedLinesPath},  // not read
        {1, 1, LMTabType::network, ConsoleController::kNetworkLinesPath},
        {1, 0, LMTabType::dedicated, ConsoleController::kDedicatedLinesPath},
        {7, 5, LMTabType::dedicated, ConsoleController::kDedicatedLinesPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.agentUid) + "/" + std::to_string(c.stored.value_or(-1)));
        user.agent_uid = c.agentUid;
        if (c.stored)
            defaults.setObject(*c.stored, ConsoleController::kSelectedTabIndex);
        else
            defaults.removeObjectForKey(ConsoleController::kSelectedTabIndex);
        // Requests are cleared for each case, and after the first one arrives a short settle makes
        // sure no second request follows before the count is checked.
        server->clearRequests();
        console->loadInitialTab();
        EXPECT_EQ(console->currentTabType, c.tab);
        ASSERT_TRUE(server->waitForRequests(1));
        settle(50);
        auto sent = server->requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].path, c.path);
        EXPECT_EQ(sent[0].query, (std::map<std::string, std::string>{{"client_type", "60"}}));
        EXPECT_EQ(sent[0].violation, "");
    }
}

TEST_F(ConsoleControllerTest, ListsFromTheBackEndRestoreRenderAndFillTheConfigRow) {
    loadDedicated();
    ASSERT_EQ(console->lineDatas.size(), 3u);
    EXPECT_TRUE(console->lineDatas[0].isUnfold);
    EXPECT_FALSE(console->lineDatas[2].isUnfold);  // no nodes
    EXPECT_EQ(chosenDedicated(), "1001");
    EXPECT_EQ(console->configIPText, "192.0.2.10");
    EXPECT_FALSE(console->noDataShown);
    // Line 1 and its two nodes, line 2 and its node, line 3 alone.
    EXPECT_EQ(console->dedicatedDisplayItems.size(), 6u);
    console->toggleLineUnfold("101");
    EXPECT_EQ(console->dedicatedDisplayItems.size(), 4u);
    // An unknown line id leaves the rows unchanged.
    console->toggleLineUnfold("no-such-line");
    EXPECT_EQ(console->dedicatedDisplayItems.size(), 4u);

    // A tap on the will-expire node of line 1.
    console->selectDedicatedNode(console->lineDatas[0], console->lineDatas[0].nodeList[1]);
    EXPECT_EQ(chosenDedicated(), "1002");
    // The choice keeps the line's own name even though its node list is cut to the tapped node.
    EXPECT_EQ(console->chooseLineModel->name, "东京专线");
    EXPECT_EQ(remembered(ConsoleController::kLastAccDedicatedLine), "1002");
    EXPECT_EQ(console->configIPText, "192.0.2.20");

    // The network tab, then an empty answer and a failure.
    console->switchTab(LMTabType::network);
    ASSERT_TRUE(pumpUntil([&] { return !console->lineGroupDatas.empty(); }));
    EXPECT_EQ(console->chooseGroupNode->id, "2001");
    EXPECT_EQ(console->configIPText, "198.51.100.7");
    // Switching to the network tab stores tab index 1 in the settings.
    EXPECT_EQ(defaults.objectForKey(ConsoleController::kSelectedTabIndex).toInt(), 1);
    server->setAnswer(ConsoleController::kNetworkLinesPath,
                      json{{"code", 0}, {"data", {{"list", json::array()}}}});
    // onRefresh shows the refreshing HUD at once. The empty list that follows clears the choice
    // and shows the no-data state, with no success HUD.
    console->onRefresh();
    EXPECT_EQ(display.hudLoadings, std::vector<std::string>{ConsoleController::kRefreshingText});
    ASSERT_TRUE(pumpUntil([&] { return console->lineGroupDatas.empty(); }));
    EXPECT_TRUE(console->noDataShown);
    EXPECT_FALSE(console->chooseGroupNode);
    EXPECT_EQ(console->configIPText, ConsoleController::kNoLineText);
    EXPECT_TRUE(display.hudSuccesses.empty());
    // The refresh button turns a whole second.
    EXPECT_TRUE(console->refreshing);
    MainQueue::advance(1.0);
    MainQueue::drain();
    EXPECT_FALSE(console->refreshing);

    // With the dedicated list failing, switching back shows a single toast and keeps the earlier
    // three lines and the earlier choice.
    server->setFault(ConsoleController::kDedicatedLinesPath, hxtest::BackendFault{500, nullptr});
    console->switchTab(LMTabType::dedicated);
    ASSERT_TRUE(pumpUntil([&] { return display.toasts.size() == 1; }));
    EXPECT_EQ(display.toasts[0], "请求失败");  // the client's text for an answer without message
    EXPECT_EQ(chosenDedicated(), "1002");      // kept
    EXPECT_EQ(console->lineDatas.size(), 3u);
}

// The row's text is the chosen node's public IP, or the no-line text when the IP is empty or
// nothing is chosen. The flag comes from the line's icon on the dedicated tab and from the node's
// icon on the network tab, and an empty IP does not clear it.
TEST_F(ConsoleControllerTest, ConfigurationRowTable) {
    struct Case {
        LMTabType tab;
        std::string ip, lineFlag, nodeFlag;
        bool chosen;
        std::string text, flag;
    };
    std::vector<Case> cases = {
        {LMTabType::dedicated, "203.0.113.5", "https://x.test/jp.png", "", true, "203.0.113.5",
         "https://x.test/jp.png"},
        {LMTabType::dedicated, "", "https://x.test/jp.png", "", true, ConsoleController::kNoLineText,
         "https://x.test/jp.png"},
        {LMTabType::dedicated, "", "", "", false, ConsoleController::kNoLineText, ""},
        {LMTabType::network, "203.0.113.6", "", "https://x.test/cn.png", true, "203.0.113.6",
         "https://x.test/cn.png"},
        {LMTabType::network, "", "", "", false, ConsoleController::kNoLineText, ""},
    };
    for (const auto& c : cases) {
        console->currentTabType = c.tab;
        auto n = std::make_shared<LMAccNode>();
        n->id = "9";
        n->publicIp = c.ip;
        n->imgicon = c.nodeFlag;
        LMLineModel l = line("1", "normal", {n});
        l.imgIcon = c.lineFlag;
        console->chooseLineModel = c.chosen ? std::optional(l) : std::nullopt;
        // Both tab choices are set from the same node, so each case depends only on which tab is
        // current.
        console->chooseGroupNode = c.chosen ? n : nullptr;
        console->updateConfigRow();
        EXPECT_EQ(console->configIPText, c.text);
        EXPECT_EQ(console->configFlagURL, c.flag);
    }
}

// expiryText is empty unless the node status is will_expired, in which case it gives the remaining
// whole days and the raw expiry text. 36 hours ahead shows 2 days, so a partial day counts as
// whole, while an unparsable or past date shows 0.
TEST_F(ConsoleControllerTest, ExpiryRemarkTargetsAndTapTable) {
    // Formats the local time shifted by the given hours in the layout the expiry text is read
    // from.
    auto at = [](double hours) {
        return QDateTime::currentDateTime()
            .addSecs(qint64(hours * 3600))
            .toString("yyyy-MM-dd HH:mm:ss")
            .toStdString();
    };
    struct Expiry {
        std::string status, expireAt, text;
    };
    std::string ahead = at(36), past = at(-5);
    for (const auto& c : std::vector<Expiry>{
             {"will_expired", ahead, "有效期不足2天，到期时间：" + ahead},
             {"will_expired", "not a date", "有效期不足0天，到期时间：not a date"},
             {"will_expired", past, "有效期不足0天，到期时间：" + past},
             {"normal", ahead, ""},
         }) {
        LMAccNode n;
        n.status = c.status;
        n.expireAt = c.expireAt;
        EXPECT_EQ(ConsoleController::expiryText(n), c.text) << c.expireAt;
    }

    struct Id {
        const char* text;
        std::int64_t value;
    };
    // decimalId accepts only an optional sign followed by digits that fit an int64. Empty text, a
    // lone sign, a leading space, trailing letters and INT64_MAX + 1 all give 0, while both exact
    // limits convert.
    for (const auto& c : std::vector<Id>{{"101", 101},
                                         {"+12", 12},
                                         {"-3", -3},
                                         {"", 0},
                                         {"12a", 0},
                                         {" 1", 0},
                                         {"+", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", 0},
                                         {"-9223372036854775808", INT64_MIN}})
        EXPECT_EQ(ConsoleController::decimalId(c.text), c.value) << c.text;

    LMLineModel named = line("101", "normal", {});
    named.name = "东京专线";
    // A line's remark target is not a node, uses the decimal value of its id, and starts from the
    // line's name when it has no remark.
    auto t = ConsoleController::remarkTarget(named);
    EXPECT_EQ(std::tie(t.isNode, t.id, t.startText),
              std::make_tuple(false, std::int64_t{101}, std::string("东京专线")));
    named.remark = "我的";
    EXPECT_EQ(ConsoleController::remarkTarget(named).startText, "我的");
    LMAccNode n;
    n.id = "1002";
    // A node without a remark starts with empty text, and its id is the decimal value of the
    // string "1002".
    t = ConsoleController::remarkTarget(n);
    EXPECT_EQ(std::tie(t.isNode, t.id, t.startText),
              std::make_tuple(true, std::int64_t{1002}, std::string()));

    struct Tap {
        double dx, dy;
        bool tap;
    };
    // A movement counts as a tap only while both |dx| and |dy| stay below 5; exactly 5 on either
    // axis does not.
    for (const auto& c : std::vector<Tap>{{0, 0, true},
                                          {4.9, 4.9, true},
                                          {-4.9, -4.9, true},
                                          {5.0, 0, false},
                                          {0, 5.0, false},
                                          {-5.0, 1, false}})
        EXPECT_EQ(ConsoleController::isTap(c.dx, c.dy), c.tap) << c.dx << "," << c.dy;
}

// A line remark posts line_id and remark to the line path and calls its completion, and a node
// remark posts ip_id to the node path. For an id the back end does not know, the failure toast
// shows and the completion is never called. Reloading the list then shows both saved remarks.
TEST_F(ConsoleControllerTest, RemarkSavesGoToTheirPathsAndReloadShowsThem) {
    loadDedicated();
    bool reloaded = false;
    console->saveRemark("主力", false, 101, [&] { reloaded = true; });
    ASSERT_TRUE(pumpUntil([&] { return reloaded; }));
    // A null completion is allowed; the wait is on the second toast instead.
    console->saveRemark("出口", true, 1001, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return display.toasts.size() == 2; }));
    console->saveRemark("x", true, 424242, [&] { FAIL() << "no success for an unknown node"; });
    ASSERT_TRUE(pumpUntil([&] { return display.toasts.size() == 3; }));
    EXPECT_EQ(display.toasts, (std::vector<std::string>{"修改成功", "修改成功", "修改失败"}));
    auto line = requestsTo(ConsoleController::kLineRemarkPath);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].body, (json{{"line_id", 101}, {"remark", "主力"}}));
    EXPECT_EQ(line[0].violation, "");
    auto out = requestsTo(ConsoleController::kNodeRemarkPath);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].body, (json{{"ip_id", 1001}, {"remark", "出口"}}));
    // lineDatas is cleared first because loadDedicated waits for it to become non-empty.
    console->lineDatas.clear();
    loadDedicated();
    EXPECT_EQ(console->lineDatas[0].remark, "主力");
    EXPECT_EQ(console->lineDatas[0].nodeList[0]->remark, "出口");
}

// While accelerating, a toggle stops with isUserStop true and raises the cover with the switch
// disabled. Under the cover, a tab switch and a cover tap each only toast, the tab stays
// dedicated, and no request goes out.
TEST_F(ConsoleControllerTest, TabsAndRefreshRefusedUnderTheCover) {
    loadDedicated();
    server->clearRequests();
    accelerator->current = EAcceleratorStatus::on;
    console->toggleAcceleration();  // a stop: the cover shows while disconnecting
    EXPECT_TRUE(console->coverShown);
    EXPECT_EQ(console->card, EAcceleratorStatus::disconnecting);
    EXPECT_FALSE(console->switchEnabled);
    EXPECT_EQ(accelerator->stops, std::vector<bool>{true});
    console->switchTab(LMTabType::network);
    console->coverTapped();
    EXPECT_EQ(console->currentTabType, LMTabType::dedicated);
    EXPECT_EQ(display.toasts, (std::vector<std::string>{"请先断开连接后重试", "请先断开连接后重试"}));
    // Disconnecting changes nothing; the off that follows a user stop shows no failure.
    console->accStatusChanged(EAcceleratorStatus::disconnecting, std::nullopt);
    EXPECT_EQ(console->card, EAcceleratorStatus::disconnecting);
    accelerator->current = EAcceleratorStatus::off;
    console->accStatusChanged(EAcceleratorStatus::off, std::nullopt);
    EXPECT_EQ(console->card, EAcceleratorStatus::off);
    EXPECT_FALSE(console->coverShown);
    EXPECT_TRUE(display.hudErrors.empty());
    // The requests were cleared before the stop, so after a settle the server must have seen
    // nothing at all.
    settle(100);
    EXPECT_TRUE(server->requests().empty());
}

// The click sets connecting with the cover up, the switch disabled and one spinner, and connect
// fires only once 3 s of virtual time have passed. The five configuration requests then go out
// strictly in order before startAcceleration receives the built config and cn2 documents.
TEST_F(ConsoleControllerTest, ConnectSequenceSendsFiveRequestsInOrderAndStartsTheHelper) {
    loadDedicated();
    server->clearRequests();
    console->switchOpen = true;
    console->toggleAcceleration();
    EXPECT_EQ(console->card, EAcceleratorStatus::connecting);
    EXPECT_TRUE(console->coverShown);
    EXPECT_FALSE(console->switchEnabled);
    EXPECT_EQ(display.spinners, 1);
    // 2.9 s is not enough; the extra 0.11 s crosses the 3 s mark.
    MainQueue::advance(2.9);
    MainQueue::drain();
    EXPECT_EQ(accelerator->connects, 0);
    MainQueue::advance(0.11);
    MainQueue::drain();
    EXPECT_EQ(accelerator->connects, 1);
    // The accelerating game id is 5, the same app_no sent in the first four queries.
    EXPECT_EQ(accelerator->gameId, 5);
    ASSERT_TRUE(pumpUntil([&] { return attemptEnded(); }));
    ASSERT_EQ(accelerator->starts.size(), 1u) << display.hudErrors.size();

    std::vector<std::string> paths;
    for (auto& r : server->requests()) {
        paths.push_back(r.path);
        EXPECT_EQ(r.violation, "") << r.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         LMAccConfigManager::kAccDetailPath, LMAccConfigManager::kGlobalConfigPath,
                         LMAccConfigManager::kTrafficLinePath, LMAccConfigManager::kSplitFlowPath,
                         LMAccConfigManager::kUpNodePath}));
    auto sent = server->requests();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sent[i].query,
                  (std::map<std::string, std::string>{{"app_no", "5"}, {"client_type", "60"}}));
    // The up-node request is keyed by the chosen node id instead of the app.
    EXPECT_EQ(sent[4].query, (std::map<std::string, std::string>{{"line_node_id", "1001"}}));

    auto& [config, cn2] = accelerator->starts[0];
    // The username joins the auth account, a middle part, the chosen node id and a trailing 1. It
    // is acc01-shl-1001-1 here and acc01-cn-2001-1 in the network tab.
    EXPECT_EQ(config["client"]["username"], "acc01-shl-1001-1");
    EXPECT_EQ(config["client"]["select_zone_flag"], "cn");
    EXPECT_EQ(config["customProfile"]["hxproxy_config"]["game_area"], "on");
    EXPECT_EQ(config["global_config"], (json::array({{{"key", "NETCORE_LOG"}, {"value", "1"}}})));
    EXPECT_EQ(config["server"]["address"], "192.0.2.11");
    EXPECT_EQ(config["multiLink"][0]["server"], "192.0.2.11");
    EXPECT_EQ(cn2["divert"], (json{{"version", 1}, {"rules", json::array()}}));
    EXPECT_EQ(cn2["cn2"]["server"]["password"], "pw-1");
    EXPECT_EQ(cn2["cn2"]["server"]["username"], "acc01-shl-1001-1");
    EXPECT_EQ(cn2["haProxy"]["hapAddress"], (json::array({"192.0.2.2"})));
    // The stored app number is 7, not the 5 that was queried, so it comes from the detail answer,
    // as applyAccDetail stores the detail's app_no below.
    EXPECT_EQ(defaults.objectForKey(LMDataUploadManager::kLastAccAppNo).toInt(), 7);
    EXPECT_EQ(console->card, EAcceleratorStatus::connecting);  // until the helper says

    // Only the helper's on status completes the attempt: the card turns on, the success toast
    // shows, the node IP is remembered, and a successful try report naming it is posted.
    accelerator->current = EAcceleratorStatus::on;
    console->accStatusChanged(EAcceleratorStatus::on, std::nullopt);
    EXPECT_EQ(console->card, EAcceleratorStatus::on);
    EXPECT_TRUE(console->isConnected);
    EXPECT_TRUE(console->switchOpen);
    EXPECT_TRUE(console->coverShown);
    EXPECT_EQ(display.toasts, std::vector<std::string>{"连接成功"});
    EXPECT_EQ(remembered(LMDataUploadManager::kRecentAccNodeIP), "192.0.2.11");
    ASSERT_TRUE(pumpUntil([&] { return requestsTo(LMDataUploadManager::kTryReportPath).size() == 1; }));
    auto report = requestsTo(LMDataUploadManager::kTryReportPath)[0].body;
    EXPECT_EQ(report["is_success"], 1);
    EXPECT_EQ(report["client_to_frontnode"]["ip"], "192.0.2.11");
}

// Each case breaks one step and checks the error code shown and how many configuration requests
// went out before the sequence stopped. A failing or permission-less detail stops after 1, a
// failing or empty split flow after 4, and a failing or empty up node after all 5. Every case must
// also hide the cover, turn the switch off and post one failed try report with the same code and
// message.
TEST_F(ConsoleControllerTest, FailuresOfTheSequenceTable) {
    struct Case {
        const char* name;
        std::function<void(hxtest::BackendServer&)> arrange;
        std::int64_t code;
        std::size_t requests;  // configuration requests sent
    };
    // Builds an arrange step that answers the path with code 0 and a data object holding only the
    // given key, so every other field of that answer is missing.
    auto answerWith = [](const char* path, const char* key, json value) {
        return [=](hxtest::BackendServer& s) {
            json body = {{"code", 0}, {"message", "success"}, {"data", {{key, value}}}};
            s.setAnswer(path, body);
        };
    };
    std::vector<Case> cases = {
        {"detail fails",
         [](hxtest::BackendServer& s) {
             s.setFault(LMAccConfigManager::kAccDetailPath, {500, nullptr});
         },
         4222, 1},
        {"no permission", answerWith(LMAccConfigManager::kAccDetailPath, "game_acct_permission", 0), 4222, 1},
        {"split flow fails",
         [](hxtest::BackendServer& s) {
             s.setFault(LMAccConfigManager::kSplitFlowPath, {500, nullptr});
         },
         4271, 4},
        {"empty split flow", answerWith(LMAccConfigManager::kSplitFlowPath, "split_flow", ""), 4270, 4},
        {"up node fails",
         [](hxtest::BackendServer& s) {
             s.setFault(LMAccConfigManager::kUpNodePath, {500, nullptr});
         },
         4270, 5},
        {"up node without nodes",
         [](hxtest::BackendServer& s) {
             s.setAnswer(LMAccConfigManager::kUpNodePath, json{{"code", 0}, {"data", json::array()}});
         },
         4270, 5},
    };
    loadDedicated();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the fixture from scratch, so a fault set for one case cannot reach
        // the next.
        server = nullptr;
        SetUp();
        loadDedicated();
        c.arrange(*server);
        server->clearRequests();
        clickAndWait();
        ASSERT_TRUE(pumpUntil([&] { return attemptEnded(); }));
        EXPECT_TRUE(accelerator->starts.empty());
        std::string message = "连接失败，错误:" + std::to_string(c.code);
        EXPECT_EQ(display.hudErrors, std::vector<std::string>{message});
        EXPECT_FALSE(console->switchOpen);
        EXPECT_FALSE(console->coverShown);
        EXPECT_FALSE(console->isConnected);
        ASSERT_TRUE(pumpUntil([&] { return requestsTo(LMDataUploadManager::kTryReportPath).size() == 1; }));
        settle(100);
        auto reports = requestsTo(LMDataUploadManager::kTryReportPath);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].body["is_success"], 0);
        EXPECT_EQ(reports[0].body["error_detail"], (json{{"error_code", c.code}, {"error_msg", message}}));
        // The try report is subtracted so only configuration requests are counted.
        EXPECT_EQ(server->requests().size() - reports.size(), c.requests);
        // SetUp does not reset the recording display, so it is replaced by hand after each case.
        display = RecordingDisplay();
    }
}

// A chosen dedicated line with no nodes fails at once with code -1. No 3 s wait is needed, connect
// is never called, and the only request is the try report.
TEST_F(ConsoleControllerTest, NothingChosenFailsAtOnceWithoutRequests) {
    // A dedicated line without nodes chosen.
    console->chooseLineModel = line("103", "normal", {});
    console->switchOpen = true;
    console->toggleAcceleration();
    EXPECT_EQ(console->card, EAcceleratorStatus::off);
    EXPECT_FALSE(console->switchOpen);
    EXPECT_EQ(display.hudErrors, std::vector<std::string>{"连接失败，错误:-1"});
    ASSERT_TRUE(pumpUntil([&] { return requestsTo(LMDataUploadManager::kTryReportPath).size() == 1; }));
    // Advancing past the 3 s mark shows that no delayed connect was scheduled.
    MainQueue::advance(5);
    settle(100);
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(requestsTo(LMDataUploadManager::kTryReportPath)[0].body["error_detail"]["error_code"], -1);
    EXPECT_EQ(accelerator->connects, 0);
}

// In the network tab, failures of the global-config and traffic-line steps do not stop the start.
// global_config becomes an empty array, cn2 an empty object and haProxy empty address lists. The
// up node comes from the network up-node path rather than the dedicated one.
TEST_F(ConsoleControllerTest, FailingGlobalAndTrafficRequestsStillStartInTheNetworkTab) {
    user.agent_uid = 1;
    console->switchTab(LMTabType::network);
    ASSERT_TRUE(pumpUntil([&] { return console->chooseGroupNode != nullptr; }));
    server->setFault(LMAccConfigManager::kGlobalConfigPath, {500, nullptr});
    server->setFault(LMAccConfigManager::kTrafficLinePath, {500, nullptr});
    server->clearRequests();
    clickAndWait();
    ASSERT_TRUE(pumpUntil([&] { return attemptEnded(); }));
    ASSERT_EQ(accelerator->starts.size(), 1u);
    auto& [config, cn2] = accelerator->starts[0];
    EXPECT_EQ(config["global_config"], json::array());
    EXPECT_EQ(cn2["cn2"], json::object());
    EXPECT_EQ(cn2["haProxy"], (json{{"hapAddress", json::array()}, {"exclusiveHapAddress", json::array()}}));
    EXPECT_EQ(config["client"]["username"], "acc01-cn-2001-1");
    EXPECT_EQ(config["server"]["address"], "198.51.100.71");
    EXPECT_EQ(requestsTo(LMAccConfigManager::kNetworkUpNodePath).size(), 1u);
    EXPECT_TRUE(requestsTo(LMAccConfigManager::kUpNodePath).empty());
}

// An off from the helper during the sequence ends the attempt and shows its code once. The
// split-flow answer that arrives afterwards must lead to no up-node request, no start, no second
// error and no second report.
TEST_F(ConsoleControllerTest, AHelperOffEndsTheAttemptSoLateStepsDoNothing) {
    loadDedicated();
    server->setFault(LMAccConfigManager::kSplitFlowPath, {0, nullptr, 400});
    clickAndWait();
    ASSERT_TRUE(pumpUntil([&] { return !requestsTo(LMAccConfigManager::kTrafficLinePath).empty(); }));
    settle(100);  // the split-flow request goes out and waits for its late answer
    // The helper crashed meanwhile.
    console->accStatusChanged(EAcceleratorStatus::off, 77);
    EXPECT_EQ(display.hudErrors, std::vector<std::string>{"连接失败，错误:77"});
    EXPECT_EQ(console->card, EAcceleratorStatus::off);
    // Waits up to 3 s for the delayed split-flow request to be recorded, then gives its answer
    // time to be handled.
    pumpUntil([&] { return !requestsTo(LMAccConfigManager::kSplitFlowPath).empty(); }, 3000);
    settle(300);
    EXPECT_TRUE(requestsTo(LMAccConfigManager::kUpNodePath).empty());
    EXPECT_TRUE(accelerator->starts.empty());
    EXPECT_EQ(display.hudErrors.size(), 1u);
    EXPECT_EQ(requestsTo(LMDataUploadManager::kTryReportPath).size(), 1u);
    // Off without a code shows the generic text.
    console->accStatusChanged(EAcceleratorStatus::off, std::nullopt);
    // Off with no code shows the generic failure text instead of a numbered one.
    EXPECT_EQ(display.hudErrors.back(), ConsoleController::kFailedGenericText);
}

TEST_F(ConsoleControllerTest, ApplyStepsOnEdgeAnswers) {
    // The apply steps write into vpnConfig, so a default record built from the user is installed
    // first.
    console->vpnConfig = LMAccConfigManager::makeDefaultVPNConfig(user);
    LMAccDetailModel detail(
        QJsonDocument::fromJson(R"({"app_no": 5, "custom_config": "not json"})").object());
    // A custom_config that is not JSON leaves the zone flag, the game area and zone id 16088 at
    // their defaults, and the game config as an empty object.
    console->applyAccDetail(detail, "7");
    EXPECT_EQ(console->vpnConfig->zoneFlag, "default");
    EXPECT_EQ(console->vpnConfig->gameArea, "default");
    EXPECT_EQ(console->vpnConfig->zoneId, 16088);
    EXPECT_EQ(console->vpnConfig->hxproxy_game_config, json::object());
    LMAccDetailModel custom(
        QJsonDocument::fromJson(R"({"custom_config": "{\"hxproxy_game_config\": {\"a\": 1}}"})").object());
    // A custom_config string holding JSON is parsed, and its hxproxy_game_config is copied across.
    console->applyAccDetail(custom, "7");
    EXPECT_EQ(console->vpnConfig->hxproxy_game_config, (json{{"a", 1}}));

    LMAccGlobalConfig global(
        QJsonDocument::fromJson(
            R"({"global_extra_attr": [{"key": "NETCORE_B", "value": "2"}, {"key": "netcore_x"},
                                     {"key": "OTHER"}, {"key": "NETCORE_A", "value": "1"}]})")
            .object());
    // Only NETCORE_B and NETCORE_A survive, in source order; the lower-case netcore_x and OTHER
    // are dropped.
    console->applyGlobalConfig(global);
    EXPECT_EQ(
        console->vpnConfig->netCoreGlobalConfigInfo,
        (json::array({{{"key", "NETCORE_B"}, {"value", "2"}}, {{"key", "NETCORE_A"}, {"value", "1"}}})));

    // nodeIp is not taken from publicip. With no path, it stays empty, the UDP ping port is 443,
    // and the single multiLink entry has an empty server, port 443 and an empty path.
    console->applyUpNode(LMAccUpNode(QJsonDocument::fromJson(R"({"publicip": "9.9.9.9"})").object()));
    EXPECT_EQ(console->vpnConfig->nodeIp, "");
    EXPECT_EQ(console->vpnConfig->udping_port, 443);
    EXPECT_EQ(console->vpnConfig->multiLink[0]["server"], "");
    EXPECT_EQ(console->vpnConfig->multiLink[0]["port"], 443);
    EXPECT_EQ(console->vpnConfig->multiLink[0]["path"], json::array());

    // Undecodable split flow: an empty document, the sequence goes on.
    EXPECT_EQ(ConsoleController::divertDocument("%%%", LMAccConfigManager::kDefaultSplitFlowKey),
              json::object());
    // The text the model test stores as split_flow also gives an empty document under the default
    // key.
    EXPECT_EQ(ConsoleController::divertDocument("QUJD", LMAccConfigManager::kDefaultSplitFlowKey),
              json::object());
    // The key comes from the settings, with the service's key by default.
    EXPECT_EQ(LMAccConfigManager::splitFlowKey(defaults), "Qm7pTz2RxB4nLc9V");
    defaults.setObject(QString("0123456789abcdef"), LMAccConfigManager::kSplitFlowKeyKey);
    EXPECT_EQ(LMAccConfigManager::splitFlowKey(defaults), "0123456789abcdef");
    // The key is removed again so later tests see the default.
    defaults.removeObjectForKey(LMAccConfigManager::kSplitFlowKeyKey);

    // Without a record nothing is written (but the app number is).
    console->vpnConfig.reset();
    console->applyAccDetail(detail, "7");
    EXPECT_FALSE(console->vpnConfig);
    EXPECT_EQ(defaults.objectForKey(LMDataUploadManager::kLastAccAppNo).toInt(), 5);
}

// If the user cancels authorization, connect never calls back. accAuthorizationCancelled then
// returns to off with the cover hidden and the switch off, showing neither an error HUD nor a
// toast.
TEST_F(ConsoleControllerTest, AuthorizationCancelledReturnsToOffSilently) {
    loadDedicated();
    accelerator->connectSucceeds = false;
    clickAndWait();
    console->accAuthorizationCancelled();
    EXPECT_EQ(console->card, EAcceleratorStatus::off);
    EXPECT_FALSE(console->coverShown);
    EXPECT_FALSE(console->switchOpen);
    EXPECT_TRUE(display.hudErrors.empty());
    EXPECT_TRUE(display.toasts.empty());
}

}  // namespace

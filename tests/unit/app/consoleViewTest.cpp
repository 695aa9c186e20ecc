// The console's views: the card in each state (PNGs to look at), the cover swallowing clicks and the
// wheel, row taps and drags, the edit menu and the remark pop-up, against the reference back end.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>
#include <functional>

#include "app/Main/Home/ViewControllers/consoleViewController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/lmAccSwitchView.h"
#include "app/Utils/Common/lmEditPopView.h"
#include "app/Utils/Common/lmImageLoader.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsMenu.h"
#include "platform/appkit/nsScrollView.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/nsWindow.h"
#include "platform/appkit/snapshot.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"

using namespace hxapp;
using namespace appkit;
using nlohmann::json;

namespace {

using hxtest::pumpUntil;

// Joins HX_TEST_OUTPUT_DIR, the name and ".png", so "console-off" becomes "<dir>/console-off.png";
// every snapshot in these tests is written through it.
std::string png(const std::string& name) {
    return std::string(HX_TEST_OUTPUT_DIR) + "/" + name + ".png";
}

// Takes the middle of the view's own bounds and converts it to root coordinates, because events
// are synthesized on the root; a 100x40 view gives local (50, 20) before conversion.
NSPoint centreOf(NSView* view) {
    return view->convertPointToRoot({view->bounds().size.width / 2, view->bounds().size.height / 2});
}

// Accelerator double that records instead of acting: status() returns whatever the test stores in
// current, each stopAcceleration appends its user flag to stops, and connect only counts calls
// without running its callback. isUserStop turns true once any stop is recorded.
struct StubAccelerator : ConsoleAccelerator {
    EAcceleratorStatus current = EAcceleratorStatus::off;
    std::vector<bool> stops;
    int connects = 0;
    EAcceleratorStatus status() const override { return current; }
    bool isUserStop() const override { return !stops.empty(); }
    void addDelegate(const std::shared_ptr<AcceleratorProcessManagerDelegate>&) override {}
    void setAccingGameId(std::int64_t) override {}
    void connect(std::function<void()>) override { ++connects; }
    void startAcceleration(json, json) override {}
    void stopAcceleration(bool user) override { stops.push_back(user); }
};

// Depth-first, pre-order walk that includes root itself and keeps every view that dynamic_casts to
// T, so results come in tree order; the row indexes used by the tests rely on that order.
template <class T>
std::vector<T*> descendants(NSView* root) {
    std::vector<T*> out;
    std::function<void(NSView*)> walk = [&](NSView* v) {
        if (auto* t = dynamic_cast<T*>(v)) out.push_back(t);
        for (NSView* child : v->subviews()) walk(child);
    };
    walk(root);
    return out;
}

// String value of each text field under root, in the same tree order that descendants gives.
std::vector<std::string> texts(NSView* root) {
    std::vector<std::string> out;
    for (auto* field : descendants<NSTextField>(root)) out.push_back(field->stringValue());
    return out;
}

class ConsoleViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainQueue::reset();
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        hxtest::BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<hxtest::BackendServer>(options);
        server->addUser("cred-view", json{{"uid", "40001"}});
        auto& defaults = NSUserDefaults::standardUserDefaults();
        // Points the request manager at the test server and its CA file; reloadSettings must come
        // after both writes so the new defaults are picked up.
        defaults.setObject(QString::fromStdString(server->baseURL()), LMHttpRequestManager::kBaseURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        LMHttpRequestManager::shared().reloadSettings();
        // Clears the remembered tab and last line and node, so the console opens with no selection
        // left from an earlier test.
        for (const char* key :
             {ConsoleController::kSelectedTabIndex, ConsoleController::kLastAccDedicatedLine,
              ConsoleController::kLastAccGroupNode})
            defaults.removeObjectForKey(key);
        LMUserInfoModel user;
        user.uid = "40001";
        user.authAccount = "acc02";
        user.login_credential = "cred-view";
        LMUserManager::shared().userInfo = user;
    }
    // agent_uid must be set before the controller is built: a nonzero value gives the tabbed
    // layout checked in EnterpriseTabsUnderTheCover. The view is hosted in a 375x812 window that
    // is also set as the main window reference.
    void open(std::int64_t agentUid = 0) {
        LMUserManager::shared().userInfo->agent_uid = agentUid;
        accelerator = std::make_shared<StubAccelerator>();
        auto controller =
            std::make_shared<ConsoleController>(accelerator, NSUserDefaults::standardUserDefaults());
        console = std::make_shared<ConsoleViewController>(controller);
        window = NSWindow::create(NSMakeRect(0, 0, 375, 812), NSWindowStyleMaskTitled);
        window->setContentViewController(console);
        MainWindowReference::set(window);
        root = console->view();
        // Waits until the controller holds line or line-group data from the server, then lays out
        // so the frames that centreOf reads are valid.
        ASSERT_TRUE(pumpUntil([&] {
            return !console->controller->lineDatas.empty() || !console->controller->lineGroupDatas.empty();
        }));
        root->layoutSubtreeIfNeeded();
    }
    // Order matters: the shared toast and HUD are dismissed and queued main-queue work runs while
    // the console still exists, then the console, window reference and window are released, and
    // the server stops last.
    void TearDown() override {
        LMToastView::shared().dismiss();
        LMProgressHUD::hide();
        MainQueue::drain();
        console.reset();
        MainWindowReference::set(nullptr);
        window.reset();
        MainQueue::reset();
        LMUserManager::shared().userInfo.reset();
        server.reset();
    }
    // True only while the shared toast is attached to a superview and its label shows exactly
    // text.
    bool toastShows(const std::string& text) {
        auto& toast = LMToastView::shared();
        return toast.superview() && toast.contentLabel && toast.contentLabel->stringValue() == text;
    }
    // Rows are the TappableView instances under the list stack, in tree order, so node rows follow
    // their unfolded line row.
    std::vector<TappableView*> rows() { return descendants<TappableView>(console->listStack); }

    std::unique_ptr<hxtest::BackendServer> server;
    std::shared_ptr<StubAccelerator> accelerator;
    std::shared_ptr<ConsoleViewController> console;
    std::shared_ptr<NSWindow> window;
    NSView* root = nullptr;
};

TEST_F(ConsoleViewTest, CardStatesAndTheCover) {
    open();
    EXPECT_EQ(console->statusValueLabel->stringValue(), "未连接");
    EXPECT_EQ(console->configIPLabel->stringValue(), "192.0.2.10");
    // The card starts disconnected with the cover hidden, so clicks reach the list.
    EXPECT_TRUE(console->coverView->isHiddenView());
    ASSERT_TRUE(Snapshot::writePng(root, png("console-off")));

    // A click on the switch: connecting, spinner, switch disabled, cover up.
    EventSynthesizer::click(root, centreOf(console->toggleSwitch));
    EXPECT_TRUE(console->toggleSwitch->isOpen());
    EXPECT_EQ(console->statusValueLabel->stringValue(), "连接中···");
    EXPECT_FALSE(console->statusSpinnerView->isHiddenView());
    EXPECT_TRUE(console->statusSpinnerView->layer()->animationForKey("statusRotation"));
    EXPECT_FALSE(console->toggleSwitch->isEnabled());
    EXPECT_FALSE(console->coverView->isHiddenView());
    root->layoutSubtreeIfNeeded();
    ASSERT_TRUE(Snapshot::writePng(root, png("console-connecting")));
    EventSynthesizer::click(root, centreOf(console->toggleSwitch));  // disabled: nothing
    EXPECT_TRUE(console->toggleSwitch->isOpen());

    // Under the cover: the refresh button and the list answer with the toast, the wheel does nothing.
    server->clearRequests();
    EventSynthesizer::click(root, centreOf(console->refreshButton));
    EXPECT_TRUE(toastShows("请先断开连接后重试"));
    LMToastView::shared().dismiss();
    EventSynthesizer::click(root, centreOf(rows().front()));
    EXPECT_TRUE(toastShows("请先断开连接后重试"));
    EXPECT_TRUE(console->controller->lineDatas[0].isUnfold);
    NSPoint before = console->scrollView->scrollPosition();
    EventSynthesizer::scrollWheel(root, centreOf(rows().front()), 0, -200);
    EXPECT_EQ(console->scrollView->scrollPosition(), before);
    EXPECT_TRUE(server->requests().empty());

    // The stub's status is updated before the callback, so anything the controller reads back
    // through status() agrees with the event it receives.
    accelerator->current = EAcceleratorStatus::on;
    console->controller->accStatusChanged(EAcceleratorStatus::on, std::nullopt);
    EXPECT_EQ(console->statusValueLabel->stringValue(), "已连接");
    EXPECT_TRUE(toastShows("连接成功"));
    EXPECT_FALSE(console->statusCardBgImageView->isHiddenView());
    root->layoutSubtreeIfNeeded();
    ASSERT_TRUE(Snapshot::writePng(root, png("console-on")));

    // A click while connected goes straight to the disconnecting state and calls stopAcceleration
    // once, with user set to true.
    EventSynthesizer::click(root, centreOf(console->toggleSwitch));
    EXPECT_EQ(console->statusValueLabel->stringValue(), "断开中···");
    EXPECT_EQ(console->statusCard->layer()->borderWidth(), 2.0);
    EXPECT_EQ(accelerator->stops, std::vector<bool>{true});
    ASSERT_TRUE(Snapshot::writePng(root, png("console-disconnecting")));
    accelerator->current = EAcceleratorStatus::off;
    console->controller->accStatusChanged(EAcceleratorStatus::off, std::nullopt);
    EXPECT_EQ(console->statusValueLabel->stringValue(), "未连接");
    EXPECT_FALSE(console->toggleSwitch->isOpen());
    EXPECT_TRUE(console->coverView->isHiddenView());
}

TEST_F(ConsoleViewTest, EnterpriseTabsUnderTheCover) {
    open(1);
    ASSERT_TRUE(console->tabContainer);
    EXPECT_FALSE(console->sectionTitleLabel);
    ASSERT_TRUE(Snapshot::writePng(root, png("console-enterprise")));
    // Raises the cover by driving the controller directly instead of clicking the switch.
    console->controller->switchOpen = true;
    console->controller->toggleAcceleration();
    root->layoutSubtreeIfNeeded();
    EventSynthesizer::click(root, centreOf(console->networkTabBtn));
    EXPECT_TRUE(toastShows("请先断开连接后重试"));
    // The tab click is answered with the toast and the current tab stays dedicated.
    EXPECT_EQ(console->controller->currentTabType, LMTabType::dedicated);
}

TEST_F(ConsoleViewTest, RowTapsDragsAndTheEditMenu) {
    open();
    auto all = rows();
    // Line 1, its two nodes, line 2, its node, line 3.
    ASSERT_EQ(all.size(), 6u);
    NSPoint nodePoint = centreOf(all[2]);
    // A press that moves 5 points is a drag, 4.9 points a tap.
    EventSynthesizer::mouseDown(root, nodePoint);
    EventSynthesizer::mouseUp(root, {nodePoint.x + 5, nodePoint.y});
    // The 5-point move counted as a drag, so node 1001 is still first.
    EXPECT_EQ(console->controller->chooseLineModel->nodeList.front()->id, "1001");
    EventSynthesizer::mouseDown(root, nodePoint);
    EventSynthesizer::mouseUp(root, {nodePoint.x + 4.9, nodePoint.y + 4.9});
    // The tap passes with 4.9 on both axes, a straight-line distance of about 6.93, so the limit
    // is applied to each axis separately; the tapped node 1002 now heads the chosen line's node
    // list.
    EXPECT_EQ(console->controller->chooseLineModel->nodeList.front()->id, "1002");
    // The card's address follows the chosen node.
    EXPECT_EQ(console->configIPLabel->stringValue(), "192.0.2.20");
    ASSERT_TRUE(Snapshot::writePng(root, png("console-node-chosen")));

    // The expiring node: red address, orange expiry text.
    auto shown = texts(console->listStack);
    // rfind with position 0 is a starts-with test: some text field under the list must begin with
    // the expiry prefix.
    EXPECT_NE(std::find_if(shown.begin(), shown.end(),
                           [](const std::string& t) { return t.rfind("有效期不足", 0) == 0; }),
              shown.end());

    // A tap on line 1 folds it; line 3 (no nodes) has no tap.
    EventSynthesizer::click(root, centreOf(rows()[0]));
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_FALSE(rows().back()->onTap);

    // The edit menu: one item "编辑" on a line row, which opens the pop-up with the line's name.
    EventSynthesizer::rightClick(root, centreOf(rows()[0]));
    auto menu = NSMenu::shownMenu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->items().size(), 1u);
    EXPECT_EQ(menu->items()[0].title, "编辑");
    // Running the single item creates console->editPopView, prefilled with the line's current
    // name.
    menu->performActionForItemAtIndex(0);
    ASSERT_TRUE(console->editPopView);
    LMEditPopView* pop = console->editPopView;
    EXPECT_EQ(pop->textField->stringValue(), "东京专线");
    EXPECT_TRUE(pop->confirmButton->isEnabled());
    // Advances the main-queue clock by 0.2 s so timed work queued on it runs before the layout and
    // snapshot.
    MainQueue::advance(0.2);
    root->layoutSubtreeIfNeeded();
    ASSERT_TRUE(Snapshot::writePng(root, png("console-remark-editor")));

    // Spaces around a word are trimmed; the save goes to line/remark and the list reloads.
    pop->textField->setStringValue("  主力 线路  ");
    // textDidChange is called directly because the text was set in code rather than typed.
    pop->textDidChange();
    server->clearRequests();
    EventSynthesizer::click(root, centreOf(pop->confirmButton));
    ASSERT_TRUE(pumpUntil([&] { return !server->requests().empty(); }));
    EXPECT_EQ(server->requests()[0].path, ConsoleController::kLineRemarkPath);
    // The body carries the line id and the remark with both ends trimmed while the inner space is
    // kept.
    EXPECT_EQ(server->requests()[0].body, (json{{"line_id", 101}, {"remark", "主力 线路"}}));
    // The remark shows in lineDatas only after the list reloads; a further 0.2 s lets the pop-up
    // close.
    ASSERT_TRUE(pumpUntil([&] { return console->controller->lineDatas[0].remark == "主力 线路"; }));
    MainQueue::advance(0.2);
    EXPECT_FALSE(console->editPopView);
}

TEST_F(ConsoleViewTest, RemarkPopUpCases) {
    open();
    NSView* host = root;
    struct Case {
        std::string text;
        bool enabled;
    };
    // A standalone pop-up covering the whole root, used outside the console's own editing flow.
    auto* pop = new LMEditPopView(host->bounds());
    host->addSubview(pop);
    host->layoutSubtreeIfNeeded();
    // Empty text and text made only of spaces and a tab disable confirm; " a " enables it, and so
    // does a lone newline, so this check does not count a newline as blank.
    for (const auto& c : std::vector<Case>{{"", false}, {"   \t ", false}, {" a ", true}, {"\n", true}}) {
        pop->textField->setStringValue(c.text);
        pop->updateConfirmButtonState();
        EXPECT_EQ(pop->confirmButton->isEnabled(), c.enabled) << "[" << c.text << "]";
    }
    // Only spaces: confirming does nothing and the pop-up stays.
    std::vector<std::string> confirmed;
    int cancelled = 0;
    pop->onConfirm = [&](const std::string& t) { confirmed.push_back(t); };
    pop->onCancel = [&] { ++cancelled; };
    pop->textField->setStringValue("   ");
    // With only spaces, handleConfirm must not call onConfirm.
    pop->handleConfirm();
    EXPECT_TRUE(confirmed.empty());
    // Editing turns the frame green, leaving it grey again.
    pop->textDidBeginEditing();
    // The input frame's border is green while editing and another colour once editing ends.
    EXPECT_EQ(pop->inputContainer->layer()->borderColor(), colorWithHex("#01F28D", 1));
    pop->textDidEndEditing();
    EXPECT_NE(pop->inputContainer->layer()->borderColor(), colorWithHex("#01F28D", 1));
    // A click on the card's background does nothing; one on the dimmed area cancels.
    NSRect card = pop->containerView->frame();
    // A point 4 points inside the card's origin hits the card itself and does not cancel; the
    // point (5, 5) of the pop-up lies on the dimmed area and cancels exactly once.
    EventSynthesizer::click(root, pop->convertPointToRoot({card.origin.x + 4, card.origin.y + 4}));
    EXPECT_EQ(cancelled, 0);
    EventSynthesizer::click(root, pop->convertPointToRoot({5, 5}));
    EXPECT_EQ(cancelled, 1);
    // Advancing and draining the queue lets the dismissal finish, after which no LMEditPopView
    // remains under root.
    MainQueue::advance(0.2);
    MainQueue::drain();
    EXPECT_TRUE(descendants<LMEditPopView>(root).empty());
    // trimmed strips spaces and tabs at both ends but keeps the inner space.
    EXPECT_EQ(LMEditPopView::trimmed(" \t a b \t"), "a b");
}

TEST_F(ConsoleViewTest, PicturesComeOnlyFromHttpsURLsAndAFailureLeavesNone) {
    // Only https URLs that name a host count as loadable; http, file, empty, malformed and
    // host-less https are all refused.
    for (const auto& [url, loadable] :
         std::vector<std::pair<std::string, bool>>{{"https://cdn.hx.test/flags/jp.png", true},
                                                   {"http://cdn.hx.test/flags/jp.png", false},
                                                   {"file:///etc/passwd", false},
                                                   {"", false},
                                                   {"not a url", false},
                                                   {"https://", false}})
        EXPECT_EQ(LMImageLoader::isLoadableURL(url), loadable) << url;
    // The reference back end answers a picture path with JSON: no picture, nothing cached.
    auto* view = new NSImageView(NSMakeRect(0, 0, 24, 24));
    // The image view is owned here and never added to a window.
    std::unique_ptr<NSImageView> owner(view);
    // Clearing the cache first means a size of 0 afterwards reflects only this load.
    LMImageLoader::shared().clearCache();
    // Loads from the test server's own https address, which answers that path with JSON instead of
    // image data.
    LMImageLoader::shared().load(view, server->baseURL() + "/flags/jp.png");
    ASSERT_TRUE(pumpUntil([&] { return !server->requests().empty(); }));
    // A predicate that never turns true just pumps events up to the 200 limit, giving the failed
    // response time to be handled before the checks.
    pumpUntil([] { return false; }, 200);
    EXPECT_FALSE(view->image());
    EXPECT_EQ(LMImageLoader::shared().cacheSize(), 0u);
}

}  // namespace

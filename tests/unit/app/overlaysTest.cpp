/*
 * Drives the shared toast and progress HUD overlays through a table of cases on a virtual-time
 * main queue. It checks when each overlay appears and goes, what it shows, its geometry and
 * whether it blocks clicks. The fixture creates a 375 by 812 key window and registers it as the
 * main window reference, so overlays shown without a container attach to its content view. The
 * shown checks compare each shared overlay's superview with that content view. Each case runs with
 * the main window restored first. Each ends by dismissing both overlays and advancing ten seconds,
 * so timers and queued blocks from one case cannot reach the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsWindow.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;

// A main window of the application's size; the overlays show in it when given no container.
class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 375 by 812 size is what the centring checks below halve, giving a centre of 187.5
        // and 406.
        window = NSWindow::create(NSMakeRect(0, 0, 375, 812), 32775);
        // Registering the window is what lets overlays shown with no container find a place to
        // appear; the cases that clear it test the path with no window.
        MainWindowReference::set(window);
        window->makeKeyAndOrderFront();
        content = window->contentView();
        // Drained so the window's own queued setup runs before any case measures or snapshots the
        // content view.
        MainQueue::drain();
    }
    // Both overlays are process-wide singletons, so they are dismissed while their container still
    // exists. The queue is reset so leftover timers and blocks cannot run against a later test's
    // window.
    void TearDown() override {
        LMProgressHUD::shared().dismissView();
        LMToastView::shared().dismiss();
        MainQueue::reset();
        MainWindowReference::set(nullptr);
        window.reset();
    }

    // Shown means attached to this window's content view; an overlay hidden by its timer, or never
    // placed, has another superview or none.
    bool toastShown() const { return LMToastView::shared().superview() == content; }
    bool hudShown() const { return LMProgressHUD::shared().superview() == content; }
    // Writes a PNG of the whole content view into the test output directory; a failed write fails
    // the test without stopping it.
    void png(const std::string& name) {
        EXPECT_TRUE(Snapshot::writePng(content, std::string(HX_TEST_OUTPUT_DIR) + "/" + name));
    }

    std::shared_ptr<NSWindow> window;
    // Non-owning; it belongs to window and is valid only until TearDown resets the window.
    NSView* content = nullptr;
};

// All cases share one test body, so they run in order against one window; SCOPED_TRACE tags each
// failure with its case's name.
TEST_F(OverlayTest, ToastAndHudCasesInVirtualTime) {
    const NSColor white = NSColor::whiteColor();
    // Fetched anew: a shared overlay goes with a container that is destroyed under it.
    auto toast = []() -> LMToastView& { return LMToastView::shared(); };
    auto hud = []() -> LMProgressHUD& { return LMProgressHUD::shared(); };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"two toasts in a row: only the second, for its full time from the second call",
         [&] {
             // Timeline: the first toast starts at t=0 for 2 s and the second at t=1. The toast
             // must still be shown at t=2.9 and gone by t=3.1, so the second call restarts the
             // timer rather than inheriting the first one's end at t=2.
             LMToastView::show("第一条", std::nullopt, white, nullptr, 2.0);
             MainQueue::advance(1.0);
             LMToastView::show("第二条", std::nullopt, white, nullptr, 2.0);
             EXPECT_EQ(LMToastView::shared().contentLabel->stringValue(), "第二条");
             // 1.9 s after the second call is past t=2, where the first toast's timer would have
             // ended, so still being shown proves that timer no longer hides it.
             MainQueue::advance(1.9);
             EXPECT_TRUE(toastShown());
             png("toast.png");
             // 0.2 s more reaches 2.1 s after the second call, past its 2 s duration.
             MainQueue::advance(0.2);
             EXPECT_FALSE(toastShown());
         }},
        {"a toast without container and without main window changes nothing",
         [&] {
             LMToastView::show("留下", std::nullopt, white, nullptr, 2.0);
             // Clearing the main window after the first toast is placed leaves the second call
             // with nowhere to go.
             MainWindowReference::set(nullptr);
             MainQueue::advance(1.0);
             LMToastView::show("不显示", std::nullopt, white, nullptr, 2.0);
             // The ignored call does not even replace the label text.
             EXPECT_EQ(LMToastView::shared().contentLabel->stringValue(), "留下");
             EXPECT_TRUE(toastShown());
             MainQueue::advance(1.1);  // the first toast's own timer still runs
             // Timeline: the first toast starts at t=0 for 2 s, the ignored call comes at t=1 and
             // the check at t=2.1. The toast being gone shows the ignored call did not restart the
             // timer.
             EXPECT_FALSE(toastShown());
         }},
        {"a toast with an icon: 18 x 18, 6 points left of the text; 50 high, 52 wider than its content",
         [&] {
             LMToastView::show("请先断开连接后重试", "hud_success_icon", white, nullptr, 2.0);
             // Forces layout so the frames read below are the laid-out ones.
             content->layoutSubtreeIfNeeded();
             NSRect icon = toast().statusIcon->frame(), label = toast().contentLabel->frame();
             EXPECT_EQ(icon.size, (NSSize{18, 18}));
             EXPECT_DOUBLE_EQ(label.minX() - icon.maxX(), 6);
             EXPECT_DOUBLE_EQ(toast().frame().size.height, 50);
             // Pins the horizontal padding around the icon-plus-text span to 52 points in total,
             // whatever width the text takes.
             EXPECT_NEAR(toast().frame().size.width, label.maxX() - icon.minX() + 52, 1e-6);
             // Centred in the window: the centre is at 375/2 = 187.5 and 812/2 = 406.
             EXPECT_NEAR(toast().frame().midX(), 375 / 2.0, 1e-6);
             EXPECT_NEAR(toast().frame().midY(), 812 / 2.0, 1e-6);
             png("toast-icon.png");
         }},
        {"loading, then an error: error icon, white text, gone 3.0 s after the error call",
         [&] {
             LMProgressHUD::showLoading("登录中");
             // Advancing zero runs the blocks the show call queued without letting any timer
             // elapse; the HUD is attached only once they run.
             MainQueue::advance(0);
             EXPECT_TRUE(hudShown());
             EXPECT_TRUE(hud().topIcon()->fl_isAnimating());
             png("hud-loading.png");
             MainQueue::advance(0.5);
             // The error arrives 0.5 s into the loading. Its 3 s lifetime counts from here, so the
             // HUD must still be shown 2.9 s later and gone 3.1 s later.
             LMProgressHUD::showError("登录失败");
             MainQueue::advance(0);
             // Switching to the error must hide the spinner, stop its rotation and leave no
             // animation keys on its layer. It must also show a status icon with a non-empty
             // image.
             EXPECT_TRUE(hud().topIcon()->isHiddenView());
             EXPECT_FALSE(hud().topIcon()->fl_isAnimating());
             EXPECT_TRUE(hud().topIcon()->layer()->animationKeys().empty());
             EXPECT_FALSE(hud().statusIcon()->isHiddenView());
             ASSERT_TRUE(hud().statusIcon()->image());
             EXPECT_FALSE(hud().statusIcon()->image()->isEmpty());
             EXPECT_EQ(hud().contentLabel()->textColor(), white);
             EXPECT_EQ(hud().contentLabel()->stringValue(), "登录失败");
             png("hud-error.png");
             MainQueue::advance(2.9);
             EXPECT_TRUE(hudShown());
             MainQueue::advance(0.2);
             EXPECT_FALSE(hudShown());
         }},
        {"an error followed within 3 s by loading stays until hidden",
         [&] {
             // An error at t=0 would hide at t=3, and the loading at t=1 must cancel that. At t=11
             // the HUD is still there with the loading text colour (157, 157, 158) rather than the
             // error's white.
             LMProgressHUD::showError("失败");
             MainQueue::advance(1.0);
             LMProgressHUD::showLoading("刷新中");
             MainQueue::advance(10);
             EXPECT_TRUE(hudShown());
             EXPECT_EQ(hud().contentLabel()->textColor(),
                       (NSColor{157 / 255.0, 157 / 255.0, 158 / 255.0, 1}));
             // Only an explicit hide removes a loading HUD; advancing zero runs the queued
             // removal.
             LMProgressHUD::hide();
             MainQueue::advance(0);
             EXPECT_FALSE(hudShown());
         }},
        {"two loadings keep one rotation",
         [&] {
             // Both loadings are queued back to back and run in the same advance. Afterwards
             // exactly one rotate key may exist on the layer, and the text is the later call's.
             LMProgressHUD::showLoading("一");
             LMProgressHUD::showLoading("二");
             MainQueue::advance(0);
             EXPECT_EQ(hud().topIcon()->layer()->animationKeys(), std::vector<std::string>{"rotate"});
             EXPECT_EQ(hud().contentLabel()->stringValue(), "二");
             EXPECT_EQ(hud().topIcon()->layer()->anchorPoint(), (NSPoint{0.5, 0.5}));
         }},
        {"a HUD without container and without main window shows nothing",
         [&] {
             // A timed success and a loading are both tried with no main window; five seconds of
             // virtual time show that neither was ever attached.
             MainWindowReference::set(nullptr);
             LMProgressHUD::showSuccess("成功");
             LMProgressHUD::showLoading("加载");
             MainQueue::advance(5);
             EXPECT_EQ(hud().superview(), nullptr);
         }},
        {"calls take effect in call order; hiding when nothing is shown is safe",
         [&] {
             // A hide with nothing shown must pass without effect. The show, hide, show that
             // follow are queued and resolved in call order, so only the success remains.
             LMProgressHUD::hide();
             LMProgressHUD::showLoading("上传中...");
             LMProgressHUD::hide();
             LMProgressHUD::showSuccess("上传成功");
             MainQueue::advance(0);
             EXPECT_TRUE(hudShown());
             EXPECT_EQ(hud().contentLabel()->stringValue(), "上传成功");
         }},
        {"a click over a shown HUD does not reach the button beneath it",
         [&] {
             int clicks = 0;
             // The button spans x 100 to 220 and y 600 to 640, so the click point (160, 620) falls
             // inside it.
             auto* button = new NSButton(NSMakeRect(100, 600, 120, 40));
             button->setTitle("按钮");
             button->setAction([&clicks](NSButton&) { ++clicks; });
             content->addSubview(button);
             // A click before any HUD is shown reaches the button and counts once, proving the
             // point hits it.
             EventSynthesizer::click(content, {160, 620});
             EXPECT_EQ(clicks, 1);
             LMProgressHUD::showLoading("加载");
             MainQueue::advance(0);
             // With the loading HUD shown, neither a click over the button nor one at the window
             // centre (187, 406), on the HUD's card, reaches the button.
             EventSynthesizer::click(content, {160, 620});
             EventSynthesizer::click(content, {187, 406});  // on the card
             EXPECT_EQ(clicks, 1);
             LMProgressHUD::hide();
             MainQueue::advance(0);
             // After the hide has run, the same point reaches the button again, making the count
             // 2.
             EventSynthesizer::click(content, {160, 620});
             EXPECT_EQ(clicks, 2);
             delete button;
         }},
        {"a HUD over a view that is resized later keeps its old frame",
         [&] {
             // A 200 by 200 container inside the window; a HUD shown in it fills its bounds from
             // origin zero.
             auto* box = new NSView(NSMakeRect(10, 10, 200, 200));
             content->addSubview(box);
             LMProgressHUD::showSuccess("日志保存成功", box);
             MainQueue::advance(0);
             EXPECT_EQ(hud().superview(), box);
             box->setFrame(NSMakeRect(10, 10, 300, 300));
             // The HUD frame is set once, when the HUD is shown, and does not follow its
             // container: after the resize to 300 by 300 it is still 200 by 200.
             EXPECT_EQ(hud().frame(), NSMakeRect(0, 0, 200, 200));
             LMProgressHUD::hide();
             MainQueue::advance(0);
             LMProgressHUD::showLoading("导出中", box);
             delete box;  // gone before the queued call runs
             MainQueue::advance(0);
             // The loading queued for the deleted container must find it gone when the call runs,
             // and attach nowhere.
             EXPECT_EQ(LMProgressHUD::shared().superview(), nullptr);
         }},
    };
    // Each case starts with the main window restored, since some cases clear it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindowReference::set(window);
        c.run();
        // Cleanup after every case: both overlays are dismissed and ten seconds are advanced, so
        // their timers and queued blocks are spent before the next case.
        LMProgressHUD::shared().dismissView();
        LMToastView::shared().dismiss();
        MainQueue::advance(10);
    }
}

}  // namespace
}  // namespace hxapp

/*
 * Tests the modal alert: the button index it reports, how its close button ends the modal loop
 * without calling the action, that show returns at once when nothing could close the window, and
 * how title style, close button and action buttons are built and coloured. Because show blocks in
 * a modal loop, the tests queue their clicks with MainQueue::async before calling show, so the
 * clicks run inside that loop. The configuration tests instead build a CustomWindowAlert directly
 * and call window() to lay out its views, and they inspect those views without running any loop.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/Utils/Common/customWindowAlert.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;

// Walks depth-first, starting with the view itself, so buttons come out in view-tree order.
void collectButtons(NSView* view, std::vector<NSButton*>& out) {
    if (auto* b = dynamic_cast<NSButton*>(view)) out.push_back(b);
    for (NSView* sub : view->subviews()) collectButtons(sub, out);
}

// Clicks a view of the modal window where a person would: at its centre.
void clickView(NSView* view) {
    // Events go to the root view in root coordinates, so the view's centre is converted first.
    NSView* root = view->rootView();
    NSRect b = view->bounds();
    EventSynthesizer::click(root, view->convertPointToRoot({b.midX(), b.midY()}));
}

// Runs `inside` from within the alert's modal loop.
void whileModal(std::function<void(NSWindow&)> inside) {
    // The callback runs only when the main queue is pumped, which happens inside show's modal
    // loop. A failed ASSERT_NE returns from this lambda only, not from the test.
    MainQueue::async([inside = std::move(inside)] {
        NSWindow* window = NSApplication::shared().modalWindow();
        ASSERT_NE(window, nullptr);
        inside(*window);
    });
}

class AlertTest : public ::testing::Test {
protected:
    void TearDown() override { MainQueue::reset(); }
};

TEST_F(AlertTest, ReportsTheClickedButtonByIndexAndReturns) {
    // Runs once per button and clicks the one tagged actionBtnTag + expected, so index 0 is the
    // first button and 1 the second.
    for (long expected : {0L, 1L}) {
        std::vector<long> reported;
        whileModal([expected](NSWindow& window) {
            std::vector<NSButton*> buttons;
            collectButtons(window.contentView(), buttons);
            for (NSButton* b : buttons)
                if (b->tag() == CustomWindowAlert::actionBtnTag + expected) clickView(b);
        });
        CustomWindowAlert::show(CustomWindowAlert::TitleStyle::text("标题"), "内容", false,
                                {CustomWindowAlert::ActionBtnStyle::normal("取消"),
                                 CustomWindowAlert::ActionBtnStyle::confirm("确定")},
                                [&reported](long index) { reported.push_back(index); });
        // show returns only after the loop ends, so the index is already recorded and no modal
        // window remains.
        EXPECT_EQ(reported, std::vector<long>{expected});
        EXPECT_EQ(NSApplication::shared().modalWindow(), nullptr);
    }
}

TEST_F(AlertTest, CloseButtonEndsTheLoopWithoutTheAction) {
    bool called = false;
    bool closeSeen = false;
    whileModal([&closeSeen](NSWindow& window) {
        std::vector<NSButton*> buttons;
        collectButtons(window.contentView(), buttons);
        for (NSButton* b : buttons) {
            // The close button is taken to be the visible button with tag 0; action buttons carry
            // tags from 1000 up, as a later test checks.
            if (b->tag() != 0 || b->isHiddenView()) continue;
            closeSeen = true;
            clickView(b);
        }
    });
    CustomWindowAlert::show(CustomWindowAlert::TitleStyle::hidden(), "只有关闭按钮", true,
                            {CustomWindowAlert::ActionBtnStyle::confirm("确定")},
                            [&called](long) { called = true; });
    EXPECT_TRUE(closeSeen);
    // Closing ends the loop without calling the action callback.
    EXPECT_FALSE(called);
    EXPECT_EQ(NSApplication::shared().modalWindow(), nullptr);
}

// With no action buttons and showClose false, show returns without opening a window or calling
// back.
TEST_F(AlertTest, WithNothingThatCouldCloseItShowReturnsAtOnce) {
    auto before = NSApplication::shared().windows().size();
    bool called = false;
    CustomWindowAlert::show(CustomWindowAlert::TitleStyle::text("无按钮"), "无法关闭", false, {},
                            [&called](long) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(NSApplication::shared().windows().size(), before);
}

TEST_F(AlertTest, TitleStylesCloseButtonAndButtonsAsConfigured) {
    struct Case {
        CustomWindowAlert::TitleStyle title;
        bool showClose;
        bool iconHidden;
        bool titleHidden;
    };
    // iconTitle shows both icon and title, text hides the icon, and hidden hides both.
    const Case cases[] = {
        {CustomWindowAlert::TitleStyle::iconTitle("icon_load_error_icon", "退出应用"), false, false, false},
        {CustomWindowAlert::TitleStyle::text("只有文字"), true, true, false},
        {CustomWindowAlert::TitleStyle::hidden(), true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.title);
        auto alert = std::make_shared<CustomWindowAlert>();
        alert->title = c.title;
        alert->subtitle = "短";
        alert->showClose = c.showClose;
        alert->actionBtns = {CustomWindowAlert::ActionBtnStyle::normal("取消"),
                             CustomWindowAlert::ActionBtnStyle::confirm("确定"),
                             CustomWindowAlert::ActionBtnStyle::custom(
                                 "自定", NSColor(1, 0, 0, 1), NSColor(0, 0, 1, 1), NSColor(0, 1, 0, 1))};
        // window() builds the views on demand; the view fields are read only after it.
        ASSERT_TRUE(alert->window());
        EXPECT_EQ(alert->titleIcon->isHiddenView(), c.iconHidden);
        EXPECT_EQ(alert->titleLabel->isHiddenView(), c.titleHidden);
        EXPECT_EQ(alert->closeBtn->isHiddenView(), !c.showClose);
        auto buttons = alert->actionBtnsGroup->arrangedSubviews();
        ASSERT_EQ(buttons.size(), 3u);
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            auto* b = dynamic_cast<PLHoverButton*>(buttons[i]);
            ASSERT_NE(b, nullptr);
            // Tags are 1000 plus the button's position, and every button is 104 by 32.
            EXPECT_EQ(b->tag(), 1000 + long(i));
            EXPECT_EQ(b->frame().size, (NSSize{104, 32}));
        }
        auto* normal = static_cast<PLHoverButton*>(buttons[0]);
        // Normal and confirm buttons share this green, differing only in the alpha used for border
        // and background.
        const NSColor green{52 / 255.0, 209 / 255.0, 120 / 255.0, 1};
        EXPECT_EQ(normal->hoverTitleColor, green);
        EXPECT_EQ(normal->hoverBoardColor, green.withAlphaComponent(0.3));
        EXPECT_EQ(normal->hoverBackColor, NSColor::whiteColor().withAlphaComponent(0.06));
        auto* confirm = static_cast<PLHoverButton*>(buttons[1]);
        EXPECT_EQ(confirm->normalBackColor, green.withAlphaComponent(0.38));
        EXPECT_EQ(confirm->hoverBackColor, green.withAlphaComponent(0.5));
        EXPECT_EQ(confirm->layer()->borderWidth(), 0);
        // custom's colours apply in argument order: the first (red) becomes the hover background
        // and the third (green) the border colour.
        auto* custom = static_cast<PLHoverButton*>(buttons[2]);
        EXPECT_EQ(custom->layer()->borderColor(), NSColor(0, 1, 0, 1));
        EXPECT_EQ(custom->hoverBackColor, NSColor(1, 0, 0, 1));
    }
}

TEST_F(AlertTest, ALongSubtitleWrapsAndTheWindowGrowsWithIt) {
    // Calling window() lays the alert out, so the label and window frames can be compared.
    auto make = [](std::string subtitle) {
        auto alert = std::make_shared<CustomWindowAlert>();
        alert->title = CustomWindowAlert::TitleStyle::text("说明");
        alert->subtitle = std::move(subtitle);
        alert->actionBtns = {CustomWindowAlert::ActionBtnStyle::confirm("知道了")};
        alert->window();
        return alert;
    };
    auto shortOne = make("一行");
    std::string text;
    // Twelve repetitions give a subtitle long enough to wrap onto several lines.
    for (int i = 0; i < 12; ++i) text += "将断开正在加速的连接，";
    auto longOne = make(text);
    double oneLine = shortOne->subTitleLabel->frame().size.height;
    // The wrapped label is more than three single lines tall and at most 320 wide, and the window
    // grows by more than two line heights.
    EXPECT_GT(longOne->subTitleLabel->frame().size.height, 3 * oneLine);
    EXPECT_LE(longOne->subTitleLabel->frame().size.width, 320);
    EXPECT_GT(longOne->window()->frame().size.height, shortOne->window()->frame().size.height + 2 * oneLine);
    EXPECT_TRUE(Snapshot::writePng(longOne->window()->contentView(),
                                   std::string(HX_TEST_OUTPUT_DIR) + "/alert-long-subtitle.png"));
}

}  // namespace
}  // namespace hxapp

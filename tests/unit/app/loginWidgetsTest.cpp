// The sign-in screens' input and button widgets in a window: pasting and typing into password and
// plain inputs, the eye, and the button's press, drag and release.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <memory>

#include "app/Main/Login/ViewControllers/loginButton.h"
#include "app/Main/Login/ViewControllers/loginInputView.h"
#include "app/Main/Splash/bottomTabBarView.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/appArtwork.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsWindow.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;

class LoginWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerAppArtwork();
        window = NSWindow::create(NSMakeRect(0, 0, 375, 300), NSWindowStyleMaskTitled);
        window->makeKeyAndOrderFront();
        window->contentView()->setWantsLayer(true);
        window->contentView()->layer()->setBackgroundColor(colorWithHex("#000302", 1));
        // The input built with true is the one these tests use as the password input
        // (secureTextField plus eyeButton); the one built with false below only gets text through
        // plainTextField.
        password = new LoginInputView(true);
        password->setFrame(NSMakeRect(24, 20, 327, 56));
        password->setPlaceholder("密码");
        // Every text change bumps changes, so a test can tell how many notifications one edit
        // produced.
        password->onTextChange = [this] { ++changes; };
        plain = new LoginInputView(false);
        plain->setFrame(NSMakeRect(24, 92, 327, 56));
        button = new LoginButton(NSMakeRect(24, 170, 327, 54));
        button->onTap = [this] { ++taps; };
        // Each view is cast to NSView* so the initializer list has a single element type; the
        // views are made with new and handed to the content view, while the fixture keeps raw
        // pointers to them.
        for (NSView* v :
             {static_cast<NSView*>(password), static_cast<NSView*>(plain), static_cast<NSView*>(button)})
            window->contentView()->addSubview(v);
        // Layout runs before any test, so convertPointToRoot and the snapshot work from the frames
        // set above.
        window->contentView()->layoutSubtreeIfNeeded();
    }
    // Every test of this fixture ends with the main queue reset; the tab bar test has no fixture
    // and calls the reset itself.
    void TearDown() override { MainQueue::reset(); }

    NSView* root() { return window->contentView(); }
    // A y of 27 is half the button's 54-point height, so the point sits on its middle line; x
    // picks the spot along its 327-point width.
    NSPoint inButton(double x = 100) { return button->convertPointToRoot({x, 27}); }

    std::shared_ptr<NSWindow> window;
    LoginInputView* password = nullptr;
    LoginInputView* plain = nullptr;
    LoginButton* button = nullptr;
    int changes = 0;
    int taps = 0;
};

TEST_F(LoginWidgetsTest, PastedTextKeepsOnlyPrintableAsciiInAPasswordInputAndStaysWholeInAPlainOne) {
    // Pasted into the password input, this keeps only its printable ASCII, spaces included: "Ab 12
    // z9".
    const QString mixed = QString::fromUtf8("密码Ab 12中文 z9");
    password->secureTextField->lineEditor()->insert(mixed);
    EXPECT_EQ(password->text(), "Ab 12 z9");
    EXPECT_EQ(password->secureTextField->lineEditor()->text().toStdString(), "Ab 12 z9");
    // One insert gives one change notification, even though characters were dropped from it.
    EXPECT_EQ(changes, 1);
    plain->plainTextField->lineEditor()->insert(mixed);
    EXPECT_EQ(plain->text(), mixed.toStdString());

    // Tabs and line breaks never stay, typed or pasted.
    password->secureTextField->lineEditor()->insert("\tx\ny");
    // The Tab key press goes straight to the line editor; the pasted tab and line break are
    // dropped too, so only x and y are appended to "Ab 12 z9".
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, "\t");
    QCoreApplication::sendEvent(password->secureTextField->lineEditor(), &tab);
    EXPECT_EQ(password->text(), "Ab 12 z9xy");
    // Saves a PNG of the window content under HX_TEST_OUTPUT_DIR; the test checks only that the
    // write succeeded.
    EXPECT_TRUE(Snapshot::writePng(root(), std::string(HX_TEST_OUTPUT_DIR) + "/login-widgets.png"));
}

TEST_F(LoginWidgetsTest, TheEyeKeepsTheTextAndMovesTheFocusToTheShownField) {
    password->secureTextField->lineEditor()->insert("s3cret");
    // Before the eye is pressed, the secure field is the shown one and the plain field stays
    // hidden.
    EXPECT_TRUE(password->plainTextField->isHiddenView());
    ASSERT_TRUE(password->eyeButton);
    EventSynthesizer::click(root(), password->eyeButton->convertPointToRoot({9, 9}));
    EXPECT_TRUE(password->isPasswordVisible);
    EXPECT_FALSE(password->plainTextField->isHiddenView());
    EXPECT_TRUE(password->secureTextField->isHiddenView());
    EXPECT_EQ(password->text(), "s3cret");
    // Focus follows the field that is shown, and its insertion point is drawn white.
    EXPECT_EQ(window->firstResponder(), password->plainTextField);
    EXPECT_EQ(password->plainTextField->insertionPointColor(), NSColor::whiteColor());
    // The eye is fully opaque while the password is shown and at half alpha (0.5) once it is
    // hidden again.
    EXPECT_EQ(password->eyeButton->alphaValue(), 1.0);

    // Text typed into the plain field while it is shown carries back over to the secure field:
    // "s3cret" plus "!" gives "s3cret!".
    password->plainTextField->lineEditor()->insert("!");
    EventSynthesizer::click(root(), password->eyeButton->convertPointToRoot({9, 9}));
    EXPECT_FALSE(password->isPasswordVisible);
    EXPECT_EQ(password->text(), "s3cret!");
    EXPECT_EQ(window->firstResponder(), password->secureTextField);
    EXPECT_EQ(password->eyeButton->alphaValue(), 0.5);

    // The single line sits in the middle of the 56-point input, the editor with it.
    NSRect editor = password->secureTextField->drawingRectForBounds(password->secureTextField->bounds());
    double fieldHeight = password->secureTextField->frame().size.height;
    // Both the drawing rect and the placed editor must centre within 1 point of half the field's
    // height, 28 for a 56-point input.
    EXPECT_NEAR(editor.minY() + editor.size.height / 2, fieldHeight / 2, 1);
    QRect placed = password->secureTextField->lineEditor()->geometry();
    // Dividing by 2.0 keeps the half-height fractional instead of truncating the integer height.
    EXPECT_NEAR(placed.y() + placed.height() / 2.0, fieldHeight / 2, 1);
}

TEST_F(LoginWidgetsTest, ButtonPressesDragsOutAndBackAndTapsOnlyOnAReleaseInside) {
    button->setEnabled(true);
    EventSynthesizer::mouseDown(root(), inButton());
    EXPECT_EQ(button->buttonState(), LoginButton::ButtonState::pressed);
    // The point (10,10) lies outside the button, which starts at x 24 and y 170, so the button
    // falls back to normal without a release.
    EventSynthesizer::mouseDrag(root(), {10, 10});
    EXPECT_EQ(button->buttonState(), LoginButton::ButtonState::normal);
    // Dragging back inside presses the button again, and the release there counts as exactly one
    // tap.
    EventSynthesizer::mouseDrag(root(), inButton(200));
    EXPECT_EQ(button->buttonState(), LoginButton::ButtonState::pressed);
    EventSynthesizer::mouseUp(root(), inButton(200));
    EXPECT_EQ(button->buttonState(), LoginButton::ButtonState::normal);
    EXPECT_EQ(taps, 1);

    EventSynthesizer::mouseDown(root(), inButton());
    // A press that ends outside the button leaves taps unchanged.
    EventSynthesizer::mouseDrag(root(), {10, 10});
    EventSynthesizer::mouseUp(root(), {10, 10});
    EXPECT_EQ(button->buttonState(), LoginButton::ButtonState::normal);
    EXPECT_EQ(taps, 1);

    // The title label passes the mouse on to the button.
    EventSynthesizer::click(root(), button->titleLabel->convertPointToRoot({2, 2}));
    EXPECT_EQ(taps, 2);
    EXPECT_EQ(button->layer()->backgroundColor(), colorWithHex("#01F28D", 1));

    // Once the button is disabled, a press, drag and release leave it in the disabled state with
    // disabled colours, and no tap is counted.
    button->setEnabled(false);
    EventSynthesizer::mouseDown(root(), inButton());
    EXPECT_EQ(button->buttonState(), LoginButton::ButtonState::disabled);
    EventSynthesizer::mouseDrag(root(), inButton(150));
    EventSynthesizer::mouseUp(root(), inButton(150));
    EXPECT_EQ(button->buttonState(), LoginButton::ButtonState::disabled);
    EXPECT_EQ(button->layer()->backgroundColor(), colorWithHex("#07573F", 1));
    EXPECT_EQ(button->titleLabel->textColor(), colorWithHex("#009664", 1));
    EXPECT_EQ(taps, 2);
}

}  // namespace
}  // namespace hxapp

namespace hxapp {
namespace {

TEST(BottomTabBarTest, EveryTapMarksItsItemBeforeReportingAndTheHostMayPutTheMarkBack) {
    auto window =
        appkit::NSWindow::create(appkit::NSMakeRect(0, 0, 375, 64), appkit::NSWindowStyleMaskTitled);
    // allMainItemTypes yields two items here, as the ASSERT below requires; the bar starts with
    // index 0 selected and item 1 drawn in the unselected tint.
    auto* bar = new BottomTabBarView(allMainItemTypes());
    bar->setFrame(appkit::NSMakeRect(0, 0, 375, 64));
    window->contentView()->addSubview(bar);
    window->contentView()->layoutSubtreeIfNeeded();
    EXPECT_EQ(bar->selectedIndex, 0);
    ASSERT_EQ(bar->tabItemViews.size(), 2u);
    EXPECT_EQ(bar->tabItemViews[1]->iconView->image()->accessibilityDescription(), "我的");
    EXPECT_EQ(bar->tabItemViews[1]->iconView->contentTintColor(), colorWithHex("#9D9D9E", 1));

    std::vector<long> reported;
    // The check inside the callback proves the bar marks the tapped item before reporting it.
    bar->onTabSelected = [&](long index) {
        EXPECT_TRUE(bar->tabItemViews[std::size_t(index)]->isSelected);  // marked first
        reported.push_back(index);
    };
    auto tap = [&](std::size_t i) {
        appkit::EventSynthesizer::click(window->contentView(),
                                        bar->tabItemViews[i]->convertPointToRoot({40, 30}));
    };
    // Tapping the item that is already selected still reports it, so the reported list ends up as
    // 0 then 1.
    tap(0);  // the selected one reports again
    tap(1);
    EXPECT_EQ(reported, (std::vector<long>{0, 1}));
    EXPECT_EQ(bar->tabItemViews[1]->titleLabel->textColor(), colorWithHex("#34D178", 1));

    // The host undoes it.
    bar->selectedIndex = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        bar->tabItemViews[k]->isSelected = k == 0;
        bar->tabItemViews[k]->updateAppearance();
    }
    EXPECT_EQ(bar->tabItemViews[0]->titleLabel->textColor(), colorWithHex("#34D178", 1));
    EXPECT_EQ(bar->tabItemViews[1]->titleLabel->textColor(), colorWithHex("#9D9D9E", 1));

    // An empty item list still builds a working bar; it is made on the stack and never added to a
    // window.
    BottomTabBarView empty({});
    EXPECT_TRUE(empty.tabItemViews.empty());
    EXPECT_EQ(empty.subviews().size(), 2u);  // the separator and the empty stack
    // With no fixture here, the main queue is reset at the end of this test.
    appkit::MainQueue::reset();
}

}  // namespace
}  // namespace hxapp

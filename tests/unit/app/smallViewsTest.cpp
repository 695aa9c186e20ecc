/*
 * Exercises small view classes on the appkit test platform: a rotating image view checked through
 * its layer state and through pixel snapshots, a label that lets clicks reach the view under it, a
 * scroll view whose two flags decide which of two nested scroll views takes a wheel event, a
 * scroll view that turns elasticity off when drawn, and a controller that creates its view lazily.
 * Each test builds a view tree, shows it, drives events or the main queue, and then reads layer
 * values, geometry or pixels back. The spinner fixture drains the main queue in SetUp because the
 * centring of the anchor is queued. It resets the queue in TearDown so that queued or timed work
 * does not carry into the next test.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <memory>
#include <numbers>

#include "app/Utils/Common/customScrollView.h"
#include "app/Utils/Common/lmAnimationImageView.h"
#include "app/Utils/Common/lmCustomLabel.h"
#include "app/Utils/Common/noBounceScrollView.h"
#include "app/Utils/Common/viewController.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;

// Red in its top left quarter only, so that a turn shows which way it went.
NSImage::Ptr cornerIcon() {
    // The other three quarters stay unfilled, so a sample there fails isRed on its alpha.
    return NSImage::draw({40, 40}, [](QPainter& p, NSSize) { p.fillRect(QRectF(0, 0, 20, 20), Qt::red); });
}

// Needs red above 0.9, green below 0.1 and alpha above 0.9; blue is not tested, and a transparent
// pixel fails on alpha.
bool isRed(NSColor c) {
    return c.redComponent() > 0.9 && c.greenComponent() < 0.1 && c.alphaComponent() > 0.9;
}

// The 40 by 40 spinner sits at (20, 20) in an 80 by 80 root, so its centre is (40, 40) in root
// coordinates and each quarter of the icon covers a 20 by 20 square of the root.
class SpinnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<NSView>(NSMakeRect(0, 0, 80, 80));
        // Held raw and never deleted here; after addSubview it is reached through root's tree,
        // which root's unique_ptr ends.
        spinner = new LMAnimationImageView(NSMakeRect(20, 20, 40, 40));
        spinner->setImage(cornerIcon());
        // Stretches the 40 by 40 icon onto the 40 by 40 frame on each axis, so each quarter of the
        // icon lines up with a point that redQuarter samples.
        spinner->setImageScaling(NSImageScaling::AxesIndependently);
        root->addSubview(spinner);
        root->show();
        MainQueue::drain();  // the queued centring
    }
    // Empties the main queue, including the ticks of a rotation left running, so that the next
    // test starts from nothing queued.
    void TearDown() override { MainQueue::reset(); }

    // Which quarter of the spinner is red: 0 top left, 1 top right, 2 bottom right, 3 bottom left.
    int redQuarter(const char* png) {
        // Renders the whole root and saves the image under the test output directory so a failure
        // can be inspected.
        QImage image = Snapshot::render(root.get());
        EXPECT_TRUE(image.save(QString(HX_TEST_OUTPUT_DIR) + "/" + png));
        // Centres of the spinner's quarters in root coordinates, e.g. index 1 at (50, 30) is the
        // middle of the top right square from 40 to 60 across and 20 to 40 down.
        const NSPoint centres[] = {{30, 30}, {50, 30}, {50, 50}, {30, 50}};
        // Stays -1 when no quarter is red; if two are red, the EXPECT below fails and the later
        // index is returned.
        int found = -1;
        for (int i = 0; i < 4; ++i)
            if (isRed(Snapshot::colorAt(image, centres[i]))) {
                EXPECT_EQ(found, -1) << "more than one red quarter";
                found = i;
            }
        return found;
    }

    std::unique_ptr<NSView> root;
    LMAnimationImageView* spinner = nullptr;
};

// The anchor moves to the middle and the position to the frame centre, 20 + 40 / 2 = 40 on each
// axis, so the frame and the drawn icon stay where they were.
TEST_F(SpinnerTest, CentresItsAnchorAfterCreationWithoutMoving) {
    EXPECT_EQ(spinner->layer()->anchorPoint(), (NSPoint{0.5, 0.5}));
    EXPECT_EQ(spinner->layer()->position(), (NSPoint{40, 40}));
    EXPECT_EQ(spinner->geometry(), QRect(20, 20, 40, 40));
    EXPECT_EQ(redQuarter("spinner-still.png"), 0);
}

TEST_F(SpinnerTest, TurnsAboutItsCentreEachWayAndStopsStill) {
    spinner->startRotating();
    // A second start while turning must leave exactly one animation, under the key "rotate".
    spinner->startRotating();
    EXPECT_TRUE(spinner->fl_isAnimating());
    EXPECT_EQ(spinner->layer()->animationKeys(), std::vector<std::string>{"rotate"});
    auto rotate = spinner->layer()->animationForKey("rotate");
    EXPECT_EQ(rotate->keyPath, "transform.rotation.z");
    // One full turn takes 2 s, so 0.5 s is a quarter turn and 60 s is thirty whole turns.
    EXPECT_EQ(rotate->duration, 2.0);
    EXPECT_FALSE(rotate->removedOnCompletion);

    MainQueue::advance(0.5);  // a quarter turn
    // The default turn is negative: after 0.5 s the angle is -pi/2, and the red corner has gone
    // from top left to bottom left.
    EXPECT_NEAR(spinner->layer()->presentedRotationZ(), -std::numbers::pi / 2, 1e-9);
    EXPECT_EQ(redQuarter("spinner-quarter.png"), 3);
    // The animation is not removed on completion, so after thirty more turns the angle is back at
    // -pi/2; the tolerance is wider than for the first quarter turn.
    MainQueue::advance(60);  // thirty turns on, it keeps going
    EXPECT_NEAR(spinner->layer()->presentedRotationZ(), -std::numbers::pi / 2, 1e-6);

    spinner->stopRotating();
    EXPECT_FALSE(spinner->fl_isAnimating());
    EXPECT_TRUE(spinner->layer()->animationKeys().empty());
    // Time moved after the stop must not turn the layer: the angle stays exactly 0 and the red
    // quarter is at top left again.
    MainQueue::advance(0.5);
    EXPECT_EQ(spinner->layer()->presentedRotationZ(), 0);
    EXPECT_EQ(redQuarter("spinner-stopped.png"), 0);

    // Set before the next start, which then turns the other way: +pi/2 after 0.5 s, with the red
    // corner at top right.
    spinner->isClockRotate = true;
    spinner->startRotating();
    MainQueue::advance(0.5);
    EXPECT_NEAR(spinner->layer()->presentedRotationZ(), std::numbers::pi / 2, 1e-9);
    EXPECT_EQ(redQuarter("spinner-clockwise.png"), 1);
}

// On a spinner that never turned, stopRotating must take away only its own key and leave an
// unrelated "fade" animation on the same layer.
TEST_F(SpinnerTest, StoppingWhenStillLeavesOtherAnimations) {
    auto fade = CABasicAnimation::animationWithKeyPath("opacity");
    fade->toValue = 0.0;
    spinner->layer()->addAnimation(fade, "fade");
    spinner->stopRotating();
    EXPECT_EQ(spinner->layer()->animationKeys(), std::vector<std::string>{"fade"});
}

// Both views queue their centring at construction; one is destroyed before the queue drains.
TEST(SpinnerLifetimeTest, QueuedCentringOfAViewAlreadyGoneDoesNothing) {
    auto gone = std::make_unique<LMAnimationImageView>(NSMakeRect(0, 0, 10, 10));
    LMAnimationImageView kept(NSMakeRect(0, 0, 10, 10));
    // The anchor is still at the origin before the drain, so the centring has not run inside the
    // constructor.
    EXPECT_EQ(kept.layer()->anchorPoint(), (NSPoint{0, 0}));
    gone.reset();
    // Both centrings run: the view still there is centred; the one gone is
    // not touched (AddressSanitizer reports any use of its memory).
    MainQueue::drain();
    EXPECT_EQ(kept.layer()->anchorPoint(), (NSPoint{0.5, 0.5}));
    // The middle of a 10 by 10 frame at the origin, 0 + 10 / 2 = 5 on each axis.
    EXPECT_EQ(kept.layer()->position(), (NSPoint{5, 5}));
}

// The label lies over a view that has a click recognizer; the label must not take the click
// itself.
TEST(CustomLabelTest, ClicksGoThroughToTheEnclosingView) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 120, 60));
    auto* buttonLike = new NSView(NSMakeRect(10, 10, 100, 40));
    root->addSubview(buttonLike);
    int clicks = 0;
    buttonLike->addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([&](auto&) { ++clicks; }));
    auto* label = new LMCustomLabel(NSMakeRect(10, 10, 80, 20));
    label->setStringValue("连接");
    buttonLike->addSubview(label);
    root->show();
    EXPECT_FALSE(label->isBordered());
    EXPECT_FALSE(label->isEditable());
    EXPECT_EQ(label->backgroundColor(), NSColor::clearColor());
    // (40, 30) in root coordinates lies inside buttonLike (10 to 110 across, 10 to 50 down) and
    // inside the label, which sits at 20 to 100 across and 20 to 40 down in root terms, yet the
    // click must be counted once by buttonLike.
    EventSynthesizer::click(root.get(), {40, 30});
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(label->hitTest({30, 25}), nullptr);
}

// An outer scroll view whose document holds an inner custom one, both with room to scroll.
struct NestedScroll {
    // The inner view covers y 50 to 150 of the outer document, under the point (50, 100) that the
    // wheel test uses. Both documents are taller than their views, 600 against 200 and 400 against
    // 100, so either view has room to scroll by 30.
    NestedScroll(bool scrollingEnable, bool strikeScroll) {
        root = std::make_unique<NSView>(NSMakeRect(0, 0, 100, 200));
        outer = new NSScrollView(NSMakeRect(0, 0, 100, 200));
        root->addSubview(outer);
        auto* outerDoc = new NSView(NSMakeRect(0, 0, 100, 600));
        outer->setDocumentView(outerDoc);
        inner = new CustomScrollView(NSMakeRect(0, 50, 100, 100));
        outerDoc->addSubview(inner);
        inner->setDocumentView(new NSView(NSMakeRect(0, 0, 100, 400)));
        inner->scrollingEnable = scrollingEnable;
        inner->strikeScroll = strikeScroll;
        root->show();
    }
    std::unique_ptr<NSView> root;
    NSScrollView* outer;
    CustomScrollView* inner;
};

TEST(CustomScrollViewTest, WheelGoesWhereTheSwitchesSay) {
    struct Case {
        bool scrollingEnable, strikeScroll;
        double outerY, innerY;
    };
    // scrollingEnable decides whether the inner view takes the wheel, and strikeScroll whether the
    // outer view scrolls as well; with both off, neither moves.
    const Case cases[] = {
        {false, true, 30, 0}, {true, true, 30, 30}, {true, false, 0, 30}, {false, false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "scrollingEnable " << c.scrollingEnable << " strikeScroll " << c.strikeScroll);
        // A fresh tree for each case, so scroll positions from an earlier case cannot carry over.
        NestedScroll s(c.scrollingEnable, c.strikeScroll);
        // A wheel delta of -30 on y is expected to show as a scroll position of 30 in each view
        // that moves.
        EventSynthesizer::scrollWheel(s.root.get(), {50, 100}, 0, -30);
        EXPECT_EQ(s.outer->scrollPosition().y, c.outerY);
        EXPECT_EQ(s.inner->scrollPosition().y, c.innerY);
    }
}

TEST(NoBounceScrollViewTest, DrawingTurnsElasticityOff) {
    NoBounceScrollView view(NSMakeRect(0, 0, 50, 50));
    view.setVerticalScrollElasticity(NSScrollElasticity::Allowed);
    // Elasticity set to Allowed before rendering must read None on both axes afterwards, so
    // drawing turns it off.
    Snapshot::render(&view);
    EXPECT_EQ(view.verticalScrollElasticity(), NSScrollElasticity::None);
    EXPECT_EQ(view.horizontalScrollElasticity(), NSScrollElasticity::None);
}

TEST(ViewControllerTest, LoadsItsViewOnce) {
    // The view is created on first access: not loaded before it, not null after it, and the same
    // pointer on a second call.
    ViewController controller;
    EXPECT_FALSE(controller.isViewLoaded());
    NSView* view = controller.view();
    EXPECT_NE(view, nullptr);
    EXPECT_EQ(controller.view(), view);
}

}  // namespace
}  // namespace hxapp

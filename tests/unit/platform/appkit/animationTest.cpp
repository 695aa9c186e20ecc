/*
 * Tests a layer-animation runtime that runs on a virtual clock. Each test adds basic animations to
 * a layer-backed view and steps time with MainQueue::advance. It then checks three things: the
 * presented value, the backing widget's geometry that follows it, and the model value, which the
 * animations leave unchanged. The fixture gives every test the same child at (10,20,30,30), and
 * TearDown resets the shared main queue. Further tests cover how anchor point and frame interact,
 * the order in which queued blocks and timers run, and dispatch on the real clock through a Qt
 * event loop.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <vector>

#include "platform/appkit/caLayer.h"
#include "platform/appkit/clock.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsTimer.h"
#include "platform/appkit/nsView.h"
#include "tests/support/qtEnvironment.h"

namespace appkit {
namespace {

// Builds a one-second animation of position.x. With holdEnd it fills forwards and is not removed
// on completion, so its end value stays presented after it finishes.
std::shared_ptr<CABasicAnimation> slide(double from, double to, bool holdEnd) {
    auto a = CABasicAnimation::animationWithKeyPath("position.x");
    a->fromValue = from;
    a->toValue = to;
    a->duration = 1.0;
    if (holdEnd) {
        a->fillMode = CAFillMode::Forwards;
        a->removedOnCompletion = false;
    }
    return a;
}

class AnimationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 100));
        view = new NSView(NSMakeRect(10, 20, 30, 30));
        root->addSubview(view);
        // The fixture never deletes view; it is used only while root is alive.
        view->setWantsLayer(true);
    }
    // The main queue is shared by all tests, so whatever a test leaves scheduled is cleared here.
    void TearDown() override { MainQueue::reset(); }
    std::unique_ptr<NSView> root;
    NSView* view = nullptr;
};

// Progress is linear: at 0.25 s the value is 50 + 0.25 × (150 − 50) = 75, and at 0.75 s it is 125.
// The widget's x tracks the presented value, not the model.
TEST_F(AnimationTest, PresentedValueRunsLinearlyAndTheWidgetFollows) {
    view->layer()->addAnimation(slide(50, 150, false), "slide");
    EXPECT_DOUBLE_EQ(view->layer()->presentedPosition().x, 50);
    MainQueue::advance(0.25);
    EXPECT_NEAR(view->layer()->presentedPosition().x, 75, 1e-9);
    EXPECT_EQ(view->geometry().x(), 75);
    MainQueue::advance(0.5);
    EXPECT_NEAR(view->layer()->presentedPosition().x, 125, 1e-9);
    // Done and removed: the model value shows again.
    MainQueue::advance(0.5);
    // After 1.25 s the animation has ended; it did not hold its end value, so it is dropped and
    // both layer and widget fall back to the model x of 10.
    EXPECT_DOUBLE_EQ(view->layer()->presentedPosition().x, 10);
    EXPECT_TRUE(view->layer()->animationKeys().empty());
    EXPECT_EQ(view->geometry().x(), 10);
    EXPECT_DOUBLE_EQ(view->layer()->position().x, 10);
}

TEST_F(AnimationTest, FinishedFillForwardsAnimationHoldsItsEndValue) {
    view->layer()->addAnimation(slide(50, 150, true), "slide");
    MainQueue::advance(5);
    EXPECT_DOUBLE_EQ(view->layer()->presentedPosition().x, 150);
    EXPECT_EQ(view->layer()->animationKeys(), std::vector<std::string>{"slide"});
    EXPECT_DOUBLE_EQ(view->layer()->position().x, 10);  // the model is never changed
}

// The replacement starts at its own fromValue of 150, not at the 100 presented at 0.5 s. Half a
// second later 150 − 0.5 × 100 = 100, and after its end it holds 50.
TEST_F(AnimationTest, SameKeyReplacesAndStartsFromItsOwnValue) {
    view->layer()->addAnimation(slide(50, 150, true), "slide");
    MainQueue::advance(0.5);
    view->layer()->addAnimation(slide(150, 50, true), "slide");
    EXPECT_EQ(view->layer()->animationKeys().size(), 1u);
    EXPECT_DOUBLE_EQ(view->layer()->presentedPosition().x, 150);
    MainQueue::advance(0.5);
    EXPECT_NEAR(view->layer()->presentedPosition().x, 100, 1e-9);
    MainQueue::advance(1);
    EXPECT_DOUBLE_EQ(view->layer()->presentedPosition().x, 50);
}

// At 1 s of 2 s each colour channel is halfway: red 0.5, green 0.25. The rotation is at 4 × 0.5 =
// 2. A repeatCount of float max keeps the spin repeating for the whole test.
TEST_F(AnimationTest, ColourAndRepeatingRotation) {
    auto colour = CABasicAnimation::animationWithKeyPath("backgroundColor");
    colour->fromValue = NSColor(0, 0, 0, 1);
    colour->toValue = NSColor(1, 0.5, 0, 1);
    colour->duration = 2;
    view->layer()->addAnimation(colour, "bg");
    auto spin = CABasicAnimation::animationWithKeyPath("transform.rotation.z");
    spin->fromValue = 0.0;
    spin->toValue = 4.0;
    spin->duration = 2;
    spin->repeatCount = std::numeric_limits<float>::max();
    view->layer()->addAnimation(spin, "spin");
    MainQueue::advance(1);
    // Virtual time starts from the real clock's reading, so progress carries its rounding.
    const NSColor halfway = *view->layer()->presentedBackgroundColor();
    EXPECT_NEAR(halfway.redComponent(), 0.5, 1e-9);
    EXPECT_NEAR(halfway.greenComponent(), 0.25, 1e-9);
    EXPECT_NEAR(halfway.blueComponent(), 0, 1e-9);
    EXPECT_NEAR(halfway.alphaComponent(), 1, 1e-9);
    EXPECT_NEAR(view->layer()->presentedRotationZ(), 2, 1e-9);
    MainQueue::advance(99.5);  // 50 turns from the start, and a quarter of the next
    // At 100.5 s the run is 50.25 periods of 2 s, so the value is 0.25 × 4 = 1.
    EXPECT_NEAR(view->layer()->presentedRotationZ(), 1, 1e-9);
    view->layer()->removeAnimationForKey("spin");
    // Once the animation is removed, the presented rotation drops straight to 0, with no time
    // step.
    EXPECT_EQ(view->layer()->presentedRotationZ(), 0);
}

// Position starts equal to the frame origin (10,20). Moving the anchor to the centre keeps the
// position, so the frame shifts by half its size to (−5,5). Setting the frame again recomputes the
// position as 10 + 15 and 20 + 15 = (25,35), and the widget stays at its own geometry.
TEST_F(AnimationTest, AnchorPointMovesTheLayerUntilTheFrameIsSetAgain) {
    CALayer* layer = view->layer();
    EXPECT_EQ(layer->position(), (NSPoint{10, 20}));
    layer->setAnchorPoint({0.5, 0.5});
    EXPECT_EQ(layer->frame(), NSMakeRect(-5, 5, 30, 30));
    layer->setFrame(view->frame());
    EXPECT_EQ(layer->position(), (NSPoint{25, 35}));
    EXPECT_EQ(view->geometry(), QRect(10, 20, 30, 30));
}

// After 0.25 s only the async block has run and the timer has ticked at 0.1 and 0.2. By 1.25 s the
// 0.3 s block has run, and the timer stopped itself on its fourth tick at 0.4. The cancelled block
// never runs.
TEST(MainQueueTest, BlocksRunInTimeOrderAndTimersRepeatUntilInvalidated) {
    std::vector<std::string> ran;
    MainQueue::after(0.3, [&] { ran.push_back("0.3"); });
    MainQueue::async([&] { ran.push_back("now"); });
    auto cancelled = MainQueue::after(0.1, [&] { ran.push_back("cancelled"); });
    MainQueue::cancel(cancelled);
    int ticks = 0;
    auto timer = NSTimer::scheduledTimer(0.1, true, [&](NSTimer& t) {
        if (++ticks == 4) t.invalidate();
    });
    // The clock moves only through advance, so the elapsed time must be exactly 0.25 + 1.
    double start = Clock::now();
    MainQueue::advance(0.25);
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    EXPECT_EQ(ticks, 2);
    MainQueue::advance(1);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "0.3"}));
    EXPECT_EQ(ticks, 4);
    EXPECT_FALSE(timer->isValid());
    EXPECT_NEAR(Clock::now() - start, 1.25, 1e-9);

    int once = 0;
    std::weak_ptr<NSTimer> weak = NSTimer::scheduledTimer(0.5, false, [&](NSTimer&) { ++once; });
    EXPECT_FALSE(weak.expired());  // the queue holds a scheduled timer
    MainQueue::advance(1);
    EXPECT_EQ(once, 1);
    // A one-shot timer is released once it fires, so no other owner keeps it alive.
    EXPECT_TRUE(weak.expired());
}

// On the real clock the delayed block must be delivered by the Qt event loop, and it quits the
// loop itself.
TEST(MainQueueTest, RealTimeBlocksRunFromTheQtEventLoop) {
    Clock::useRealTime();
    QEventLoop loop;
    bool ran = false;
    MainQueue::after(0.02, [&] {
        ran = true;
        loop.quit();
    });
    // If the block never runs, this quits the loop after 30 s so the test fails instead of
    // hanging.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);  // a generous bound, not a wait
    loop.exec();
    // The virtual clock is restored before the check, so later tests keep stepping time by hand.
    Clock::useVirtualTime();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace appkit

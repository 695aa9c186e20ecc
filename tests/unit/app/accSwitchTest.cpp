/*
 * Tests the switch control inside a 100 by 54 layer-backed card: the geometry of its pill and
 * knob, how clicks toggle it and report through switchChangeBlock, and how the knob position and
 * pill colour animate. Time moves only when MainQueue::advance is called, so each presented value
 * is read at an exact instant of its animation. SetUp builds the card before every fixture test,
 * and TearDown resets the queue so pending animations don't leak into the next test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/lmAccSwitchView.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;

// Reads the presented position, which an animation moves, rather than the model position, which
// stays at 4.
double knobX(LMAccSwitchView* s) {
    return s->switchPoint()->layer()->presentedPosition().x;
}
// Reads the colour currently shown, including a mid-animation blend.
NSColor pillColor(LMAccSwitchView* s) {
    return *s->mainBakView()->layer()->presentedBackgroundColor();
}

// Compares each RGBA component separately. The default 1e-9 suits computed colours; rendered pixel
// samples are passed 0.01.
void expectColor(NSColor actual, NSColor expected, double tolerance = 1e-9) {
    EXPECT_NEAR(actual.redComponent(), expected.redComponent(), tolerance);
    EXPECT_NEAR(actual.greenComponent(), expected.greenComponent(), tolerance);
    EXPECT_NEAR(actual.blueComponent(), expected.blueComponent(), tolerance);
    EXPECT_NEAR(actual.alphaComponent(), expected.alphaComponent(), tolerance);
}

// The console's status card, with the switch 16 in from the right and 14 down, 40 by 26.
class AccSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        card = std::make_unique<NSView>(NSMakeRect(0, 0, 100, 54));
        card->setWantsLayer(true);
        card->layer()->setBackgroundColor(colorWithHex("#1C1E26", 1));
        sw = new LMAccSwitchView;
        // 44 is 100 - 16 - 40, which places the switch 16 in from the card's right edge.
        sw->setFrame(NSMakeRect(44, 14, 40, 26));
        card->addSubview(sw);
        // Keeps every reported state in order, so tests check both the values and how many
        // callbacks came.
        sw->switchChangeBlock = [this](bool open) { reported.push_back(open); };
        card->show();
        card->layoutSubtreeIfNeeded();
    }
    void TearDown() override { MainQueue::reset(); }
    // {64, 27} is the switch centre: 44 + 40 / 2 and 14 + 26 / 2.
    void click() { EventSynthesizer::click(card.get(), {64, 27}); }

    std::unique_ptr<NSView> card;
    LMAccSwitchView* sw = nullptr;
    std::vector<bool> reported;
    const NSColor on = colorWithHex("#01F28D", 1);
    const NSColor off = colorWithHex("#474B5C", 1);
};

TEST_F(AccSwitchTest, BuildsThePillAndKnob) {
    // The pill is 23 tall, centred in 26: (26 - 23) / 2 = 1.5. Each corner radius is half the
    // height, 23 / 2 and 15 / 2.
    EXPECT_EQ(sw->mainBakView()->frame(), NSMakeRect(0, 1.5, 40, 23));
    EXPECT_EQ(sw->switchPoint()->frame(), NSMakeRect(4, 4, 15, 15));
    EXPECT_EQ(sw->mainBakView()->layer()->cornerRadius(), 11.5);
    EXPECT_EQ(sw->switchPoint()->layer()->cornerRadius(), 7.5);
    EXPECT_FALSE(sw->isOpen());
    EXPECT_TRUE(sw->isEnabled());
    EXPECT_EQ(sw->switchPointWidth(), 15.0);
}

TEST_F(AccSwitchTest, TwoClicksSlideTheKnobOverAndBack) {
    QImage before = Snapshot::render(card.get());
    EXPECT_TRUE(before.save(QString(HX_TEST_OUTPUT_DIR) + "/switch-off.png"));
    expectColor(Snapshot::colorAt(before, {44 + 30, 27}), off, 0.01);

    click();
    EXPECT_EQ(reported, std::vector<bool>{true});
    EXPECT_TRUE(sw->isOpen());
    // The slide runs linearly from 7.5 to 22.5 over 0.2 s, so after 0.1 s it is halfway at 15.
    EXPECT_DOUBLE_EQ(knobX(sw), 7.5);
    MainQueue::advance(0.1);
    EXPECT_NEAR(knobX(sw), 15, 1e-9);
    expectColor(pillColor(sw), off.blended(on, 0.5));
    MainQueue::advance(0.1);
    EXPECT_NEAR(knobX(sw), 22.5, 1e-9);
    // Past the 0.2 s duration, the forwards fill holds the end value.
    MainQueue::advance(1);  // finished: the animations hold the end
    EXPECT_DOUBLE_EQ(knobX(sw), 22.5);
    expectColor(pillColor(sw), on);
    EXPECT_EQ(sw->switchPoint()->layer()->position().x, 4);  // the model is untouched

    QImage opened = Snapshot::render(card.get());
    EXPECT_TRUE(opened.save(QString(HX_TEST_OUTPUT_DIR) + "/switch-on.png"));
    expectColor(Snapshot::colorAt(opened, {44 + 5, 27}), on, 0.01);  // pill left of the knob
    expectColor(Snapshot::colorAt(opened, {44 + 30, 27}), colorWithHex("#0D0D0D", 1), 0.01);  // the knob

    click();
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    // The second click reverses from 22.5 to 7.5. After 0.05 s, a quarter of 0.2, the knob is at
    // 22.5 - 15 * 0.25 = 18.75.
    EXPECT_DOUBLE_EQ(knobX(sw), 22.5);
    MainQueue::advance(0.05);
    EXPECT_NEAR(knobX(sw), 18.75, 1e-9);
    MainQueue::advance(1);
    EXPECT_DOUBLE_EQ(knobX(sw), 7.5);  // where its first animation began, not the rest position 4
    expectColor(pillColor(sw), off);
}

TEST_F(AccSwitchTest, DisabledSwitchIgnoresClicks) {
    sw->setEnabled(false);
    click();
    EXPECT_TRUE(reported.empty());
    EXPECT_FALSE(sw->isOpen());
    // Empty animation keys on both layers show the ignored click started nothing.
    EXPECT_TRUE(sw->switchPoint()->layer()->animationKeys().empty());
    EXPECT_TRUE(sw->mainBakView()->layer()->animationKeys().empty());
}

TEST_F(AccSwitchTest, ProgrammaticChangeIsSilentAndShownOnRequest) {
    // setOpen neither animates nor reports; the change is shown only by calling
    // startSwitchAnimation. Advancing 0.3 s passes the 0.2 s duration.
    sw->setOpen(true);
    EXPECT_TRUE(sw->switchPoint()->layer()->animationKeys().empty());
    sw->startSwitchAnimation();
    MainQueue::advance(0.3);
    EXPECT_DOUBLE_EQ(knobX(sw), 22.5);
    EXPECT_TRUE(reported.empty());
}

// A switch never given a frame animates between the same 7.5 and 22.5 as the 40 wide one. The
// animation is stored under "position" but animates "position.x". Without a fixture, this test
// resets the queue itself.
TEST(AccSwitchZeroWidthTest, AnimatesAsIfFortyWide) {
    auto sw = std::make_unique<LMAccSwitchView>();
    sw->setOpen(true);
    sw->startSwitchAnimation();
    auto knob = sw->switchPoint()->layer()->animationForKey("position");
    ASSERT_TRUE(knob);
    EXPECT_EQ(knob->keyPath, "position.x");
    EXPECT_EQ(std::get<double>(*knob->fromValue), 7.5);
    EXPECT_EQ(std::get<double>(*knob->toValue), 22.5);
    EXPECT_EQ(knob->duration, 0.2);
    EXPECT_EQ(knob->fillMode, CAFillMode::Forwards);
    EXPECT_FALSE(knob->removedOnCompletion);
    auto pill = sw->mainBakView()->layer()->animationForKey("backgroundColor");
    ASSERT_TRUE(pill);
    EXPECT_EQ(std::get<NSColor>(*pill->toValue), colorWithHex("#01F28D", 1));
    MainQueue::reset();
}

}  // namespace
}  // namespace hxapp

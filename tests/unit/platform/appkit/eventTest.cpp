/*
 * Drives a view tree with synthesized mouse, tracking and wheel events and checks where each one
 * lands. It then renders layer-backed views and a button to images and samples their pixels, and
 * finally checks named and symbol images. Each test builds a root NSView held by a unique_ptr,
 * adds subviews with addSubview, and calls show before sending any event or rendering. Frames are
 * given in the parent's coordinates, so a root point maps into a subview by subtracting each
 * ancestor's origin. y grows downwards, as the rendering checks show.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsScrollView.h"
#include "platform/appkit/nsView.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace appkit {
namespace {

// Records what reaches it, and can let clicks through as a passive label does.
class ProbeView : public NSView {
public:
    ProbeView(NSRect frame, std::string name, std::vector<std::string>* log, bool passThrough = false)
        : NSView(frame), name_(std::move(name)), log_(log), passThrough_(passThrough) {}
    // Returning nullptr declines the hit for this view and its whole subtree, so the search falls
    // back to the view beneath; the first test expects that to be the parent.
    NSView* hitTest(NSPoint p) override { return passThrough_ ? nullptr : NSView::hitTest(p); }
    void mouseDown(const NSEvent&) override { log_->push_back(name_ + " down"); }
    void mouseUp(const NSEvent&) override { log_->push_back(name_ + " up"); }
    void mouseEntered(const NSEvent&) override { log_->push_back(name_ + " entered"); }
    void mouseExited(const NSEvent&) override { log_->push_back(name_ + " exited"); }

private:
    std::string name_;
    // Not owned: the vector the test passes in must outlive the view.
    std::vector<std::string>* log_;
    bool passThrough_;
};

TEST(EventTest, ClicksGoToTheTopmostHitViewAndPassThroughViewsThatDeclineHits) {
    std::vector<std::string> log;
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 100));
    // In root coordinates back spans 10..110 by 10..60, front inside it spans 30..60 by 30..50,
    // and the label spans 70..100 by 30..50.
    auto* back = new ProbeView(NSMakeRect(10, 10, 100, 50), "back", &log);
    auto* front = new ProbeView(NSMakeRect(20, 20, 30, 20), "front", &log);
    auto* label = new ProbeView(NSMakeRect(60, 20, 30, 20), "label", &log, true);
    root->addSubview(back);
    back->addSubview(front);
    back->addSubview(label);
    root->show();

    EventSynthesizer::click(root.get(), {35, 35});   // on front
    EventSynthesizer::click(root.get(), {75, 35});   // on the label: reaches back
    // Nothing is logged here: (150, 80) lies outside back, and the root is a plain NSView that
    // records nothing.
    EventSynthesizer::click(root.get(), {150, 80});  // the bare window
    // Each click gives a down and an up on the same view, so the two clicks that reach a probe
    // make four entries.
    EXPECT_EQ(log, (std::vector<std::string>{"front down", "front up", "back down", "back up"}));
}

TEST(EventTest, ClickRecognizerFiresForClicksEndingInsideItsView) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 100));
    // Target spans 10..70 by 10..50 in the root and inner spans 15..35 by 15..35, so (20, 20) hits
    // inner rather than target itself.
    auto* target = new NSView(NSMakeRect(10, 10, 60, 40));
    auto* inner = new NSView(NSMakeRect(5, 5, 20, 20));
    root->addSubview(target);
    target->addSubview(inner);
    int clicks = 0;
    // The recognizer on target also sees clicks whose hit view is a descendant, as the first click
    // shows.
    target->addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([&](auto&) { ++clicks; }));
    root->show();

    EventSynthesizer::click(root.get(), {20, 20});  // on the inner view
    EXPECT_EQ(clicks, 1);
    // A press inside with a release outside must not count, so the release point decides rather
    // than the press point.
    EventSynthesizer::mouseDown(root.get(), {20, 20});
    EventSynthesizer::mouseUp(root.get(), {150, 90});  // released outside
    EXPECT_EQ(clicks, 1);
    // A click wholly outside never reaches the recognizer.
    EventSynthesizer::click(root.get(), {150, 90});
    EXPECT_EQ(clicks, 1);
}

TEST(EventTest, TrackingAreasReportEachCrossingOnce) {
    std::vector<std::string> log;
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 100));
    auto* a = new ProbeView(NSMakeRect(10, 10, 50, 50), "a", &log);
    root->addSubview(a);
    // The tracking area covers a's bounds, so in root coordinates its edges lie at 10 and 60 on
    // both axes.
    a->addTrackingArea(std::make_shared<NSTrackingArea>(a->bounds(), NSTrackingMouseEnteredAndExited, a));
    root->show();

    // The pointer goes outside, inside, inside again, outside, inside. The second inside move at
    // (30, 30) must add nothing, and mouseExit closes the last crossing as the pointer leaves the
    // window.
    EventSynthesizer::mouseMove(root.get(), {5, 5});
    EventSynthesizer::mouseMove(root.get(), {20, 20});
    EventSynthesizer::mouseMove(root.get(), {30, 30});
    EventSynthesizer::mouseMove(root.get(), {100, 30});
    EventSynthesizer::mouseMove(root.get(), {30, 30});
    EventSynthesizer::mouseExit(root.get());
    EXPECT_EQ(log, (std::vector<std::string>{"a entered", "a exited", "a entered", "a exited"}));
}

TEST(EventTest, WheelScrollsTheInnermostScrollViewWithinItsDocument) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 200));
    auto* scroll = new NSScrollView(NSMakeRect(0, 0, 100, 100));
    root->addSubview(scroll);
    // The document is 300 tall inside a 100 tall scroll view, so the scroll position runs from 0
    // to 300 - 100 = 200.
    auto* doc = new NSView(NSMakeRect(0, 0, 100, 300));
    scroll->setDocumentView(doc);
    auto* row = new NSView(NSMakeRect(0, 10, 100, 20));
    doc->addSubview(row);
    root->show();

    // A negative vertical delta moves the content up: -40 gives position 40 and shifts the
    // document's origin to -40.
    EventSynthesizer::scrollWheel(root.get(), {50, 20}, 0, -40);
    EXPECT_EQ(scroll->scrollPosition(), (NSPoint{0, 40}));
    EXPECT_EQ(doc->frame().origin.y, -40);
    // -1000 would give 1040, which clamps to the end at 200; +5000 later clamps back to 0.
    EventSynthesizer::scrollWheel(root.get(), {50, 20}, 0, -1000);
    EXPECT_EQ(scroll->scrollPosition(), (NSPoint{0, 200}));  // the document's end
    EventSynthesizer::scrollWheel(root.get(), {50, 20}, 0, 5000);
    EXPECT_EQ(scroll->scrollPosition(), (NSPoint{0, 0}));
    EventSynthesizer::scrollWheel(root.get(), {150, 150}, 0, -40);  // outside: nothing scrolls
    EXPECT_EQ(scroll->scrollPosition(), (NSPoint{0, 0}));
}

TEST(RenderTest, LayerPaintsBackgroundCornersBorderAndMasksItsSubviews) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 100, 60));
    root->setWantsLayer(true);
    root->layer()->setBackgroundColor(NSColor::whiteColor());
    // Card spans 10..90 by 10..50 in the root, and its 2-point border lies just inside that edge,
    // so y 48..50 is the bottom border.
    auto* card = new NSView(NSMakeRect(10, 10, 80, 40));
    root->addSubview(card);
    card->setWantsLayer(true);
    card->layer()->setBackgroundColor(NSColor(0, 0, 1, 1));
    card->layer()->setCornerRadius(12);
    card->layer()->setMasksToBounds(true);
    card->layer()->setBorderWidth(2);
    card->layer()->setBorderColor(NSColor(1, 0, 0, 1));
    auto* fill = new NSView(NSMakeRect(0, 0, 80, 20));  // covers the card's rounded top corners
    card->addSubview(fill);
    fill->setWantsLayer(true);
    fill->layer()->setBackgroundColor(NSColor(0, 1, 0, 1));
    root->show();

    // The saved file is only for inspection; the checks read the returned image.
    QImage image = Snapshot::render(root.get());
    EXPECT_TRUE(image.save(QString(HX_TEST_OUTPUT_DIR) + "/layer.png"));
    EXPECT_EQ(Snapshot::colorAt(image, {50, 40}), NSColor(0, 0, 1, 1));    // the card
    EXPECT_EQ(Snapshot::colorAt(image, {50, 15}), NSColor(0, 1, 0, 1));    // the subview
    EXPECT_EQ(Snapshot::colorAt(image, {11, 11}), NSColor(1, 1, 1, 1));    // outside the rounded corner
    EXPECT_EQ(Snapshot::colorAt(image, {50, 49.5}), NSColor(1, 0, 0, 1));  // the bottom border
    EXPECT_EQ(Snapshot::colorAt(image, {50, 10.5}), NSColor(1, 0, 0, 1));  // the border over the subview
    EXPECT_EQ(Snapshot::colorAt(image, {5, 5}), NSColor(1, 1, 1, 1));

    // At alpha 0.5 the blue card blends with the white root: red is 0.5*0 + 0.5*1 = 0.5 and blue
    // is 0.5*1 + 0.5*1 = 1.
    card->setAlphaValue(0.5);
    image = Snapshot::render(root.get());
    NSColor half = Snapshot::colorAt(image, {50, 40});
    EXPECT_NEAR(half.blueComponent(), 1, 0.01);
    EXPECT_NEAR(half.redComponent(), 0.5, 0.01);
}

TEST(RenderTest, ButtonDrawsItsTitleInTheTitleColour) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 120, 40));
    root->setWantsLayer(true);
    root->layer()->setBackgroundColor(NSColor::whiteColor());
    auto* button = new NSButton(NSMakeRect(0, 0, 120, 40));
    root->addSubview(button);
    button->setBordered(false);
    button->setFont(NSFont::systemFontOfSize(24, NSFontWeight::Bold));
    // The red can only come from the foreground colour set on the title's full range, since
    // nothing else in the tree is red.
    NSMutableAttributedString title(std::string("连接 OK"),
                                    NSTextAttributes{NSFont::systemFontOfSize(24, NSFontWeight::Bold), {}});
    title.addForegroundColor(NSColor(1, 0, 0, 1), {0, title.length()});
    button->setAttributedTitle(title);
    root->show();
    QImage image = Snapshot::render(root.get());
    EXPECT_TRUE(image.save(QString(HX_TEST_OUTPUT_DIR) + "/button.png"));
    // Counts pixels that are strongly red and weakly green and blue. More than 100 shows the title
    // drew in its colour, without depending on exact glyph shapes.
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            red += c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }
    EXPECT_GT(red, 100);
}

TEST(ImageTest, NamedArtworkSymbolsAndUnknownNames) {
    // Unknown names still return an image object, only an empty one, so the call can be chained.
    EXPECT_TRUE(NSImage::imageNamed("no such artwork")->isEmpty());
    EXPECT_TRUE(NSImage::imageWithSystemSymbolName("no.such.symbol")->isEmpty());
    // The callback paints the registered image at its size, and filling the full 10 by 8 makes
    // every pixel blue.
    NSImage::registerNamed("test_dot", {10, 8},
                           [](QPainter& p, NSSize) { p.fillRect(QRectF(0, 0, 10, 8), Qt::blue); });
    auto dot = NSImage::imageNamed("test_dot");
    EXPECT_EQ(dot->size(), (NSSize{10, 8}));
    EXPECT_EQ(dot->qImage().pixelColor(5, 5), QColor(Qt::blue));
    // Counting pixels above half alpha checks that the built-in symbol has ink, without fixing its
    // shape.
    auto check = NSImage::imageWithSystemSymbolName("checkmark");
    EXPECT_EQ(check->size(), (NSSize{16, 16}));
    int ink = 0;
    for (int y = 0; y < check->qImage().height(); ++y)
        for (int x = 0; x < check->qImage().width(); ++x)
            ink += check->qImage().pixelColor(x, y).alpha() > 128;
    EXPECT_GT(ink, 20);
}

}  // namespace
}  // namespace appkit

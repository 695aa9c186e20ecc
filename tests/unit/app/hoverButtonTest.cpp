/*
 * Drives PLHoverButton and HXHoverButton with synthesized pointer moves in an offscreen view and
 * checks what each applies on entry and on exit: background, image, title, title colour and
 * border. Each table case builds its own HoverWindow, runs the case's setup on the button, enters,
 * checks, exits and checks again. It then compares the recorded hover callbacks with {true,
 * false}, or with nothing for cases that must not react. The last test checks the single tracking
 * area the button installs and that setTitleColor colours every character of a title. It also
 * renders the hovered window to a PNG and samples one of its pixels.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/Utils/Common/hxHoverButton.h"
#include "app/Utils/Common/nsButtonTitleColor.h"
#include "app/Utils/Common/plHoverButton.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;

// Colours the cases assign to the normal and hover properties and then expect back from the layer
// or the title.
const NSColor kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1}, kGreen{0, 1, 0, 1}, kGrey{0.5, 0.5, 0.5, 1};
// Two images of different sizes, 4×4 and 6×6, so the normal and hover images can be told apart in
// every check.
const NSImage::Ptr kNormalImage = std::make_shared<NSImage>(QImage(4, 4, QImage::Format_ARGB32));
const NSImage::Ptr kHoverImage = std::make_shared<NSImage>(QImage(6, 6, QImage::Format_ARGB32));

// Gives nullopt both when the button has no layer and when its layer has no background colour, so
// the no-hover cases accept either.
std::optional<NSColor> background(NSButton& b) {
    return b.layer() ? b.layer()->backgroundColor() : std::nullopt;
}
// Colour of the first character only; HoverWindow sets the title to "OK", so index 0 always exists
// here.
std::optional<NSColor> titleColor(NSButton& b) {
    return b.attributedTitle().attributesAt(0).foregroundColor;
}
// Reads 0 when there is no layer, which is the same as a border that was never set.
double borderWidth(NSButton& b) {
    return b.layer() ? b.layer()->borderWidth() : 0;
}

// A window with one hover button, hovered by real pointer moves; callbacks are counted.
template <typename Button>
struct HoverWindow {
    // Root is 200×100 with the button at x 50–150, y 30–62 (30–64 after the resize below). The
    // pointer at (100, 45) is therefore inside the button and (10, 10) is outside it.
    HoverWindow() {
        root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 100));
        // The fixture keeps only a raw pointer to the button and never deletes it itself.
        button = new Button(NSMakeRect(50, 30, 100, 32));
        root->addSubview(button);
        button->setBordered(false);
        button->setTitle("OK");
        // Records each transition in order. One enter and one exit must give exactly {true,
        // false}, so a duplicated tracking area would show up as extra entries.
        button->hoverStateCallback = [this](bool hovering) { calls.push_back(hovering); };
        root->show();
        // Geometry changes install the area again; it must not multiply.
        button->setFrame(NSMakeRect(50, 30, 100, 34));
    }
    // Each case builds its own window, so the main queue is reset as each window goes rather than
    // once per test.
    ~HoverWindow() { MainQueue::reset(); }
    // Starts outside and then moves inside, so the button sees a real crossing of its edge and not
    // a pointer that was already inside.
    void enter() {
        EventSynthesizer::mouseMove(root.get(), {10, 10});
        EventSynthesizer::mouseMove(root.get(), {100, 45});
    }
    // Back to (10, 10), left of the button's 50–150 horizontal span.
    void exit() { EventSynthesizer::mouseMove(root.get(), {10, 10}); }

    std::unique_ptr<NSView> root;
    Button* button;
    // Hover callback arguments in arrival order: true on entry, false on exit.
    std::vector<bool> calls;
};

// For PLHoverButton, reacts = false means the callback must never fire during the case.
TEST(PLHoverButtonTest, HoverCases) {
    using B = PLHoverButton;
    struct Case {
        const char* name;
        std::function<void(B&)> setup;
        std::function<void(B&)> entered;
        std::function<void(B&)> exited;
        bool reacts = true;
    };
    // PLHoverButton's colours when none are set: the same green (15, 186, 129) at alpha 0.87 when
    // normal and 0.6 on hover.
    const NSColor defaultNormal{15 / 255.0, 186 / 255.0, 129 / 255.0, 0.87};
    const NSColor defaultHover{15 / 255.0, 186 / 255.0, 129 / 255.0, 0.6};
    const Case cases[] = {
        {"defaults: background colours, clear 1-point border on exit", [](B&) {},
         [&](B& b) {
             // With nothing set, the hovered state has border width 0, while exiting leaves a
             // clear 1-point border.
             EXPECT_EQ(background(b), defaultHover);
             EXPECT_EQ(borderWidth(b), 0);
         },
         [&](B& b) {
             EXPECT_EQ(background(b), defaultNormal);
             EXPECT_EQ(borderWidth(b), 1);
             EXPECT_EQ(b.layer()->borderColor(), NSColor::clearColor());
         }},
        {"only a hover image: the background changes, not the image",
         [](B& b) { b.hoverImage = kHoverImage; },
         [&](B& b) {
             // A hover image alone does not swap images: the image stays unset and the default
             // hover background is used instead.
             EXPECT_EQ(b.image(), nullptr);
             EXPECT_EQ(background(b), defaultHover);
         },
         [&](B& b) { EXPECT_EQ(b.image(), nullptr); }},
        {"both images: the image changes, not the background",
         [](B& b) {
             // The button shows the normal image before hovering, so the exit check sees that
             // image put back.
             b.normalImage = kNormalImage;
             b.hoverImage = kHoverImage;
             b.setImage(kNormalImage);
         },
         [&](B& b) {
             EXPECT_EQ(b.image(), kHoverImage);
             // When both images are set, no background colour is applied at all.
             EXPECT_EQ(background(b), std::nullopt);
         },
         [&](B& b) { EXPECT_EQ(b.image(), kNormalImage); }},
        {"titles, title colours and border colours",
         [](B& b) {
             b.hoverTitle = NSAttributedString(std::string("Go"));
             b.normalTitle = NSAttributedString(std::string("OK"));
             b.hoverTitleColor = kRed;
             b.normalTitleColor = kBlue;
             // With border colours set, the hovered border has width 1 and the hover colour.
             b.hoverBoardColor = kGreen;
             b.normalBoardColor = kGrey;
         },
         [&](B& b) {
             EXPECT_EQ(b.title(), "Go");
             EXPECT_EQ(titleColor(b), kRed);
             EXPECT_EQ(borderWidth(b), 1);
             EXPECT_EQ(b.layer()->borderColor(), kGreen);
         },
         [&](B& b) {
             EXPECT_EQ(b.title(), "OK");
             EXPECT_EQ(titleColor(b), kBlue);
             EXPECT_EQ(b.layer()->borderColor(), kGrey);
         }},
        {"disabled: no hover", [](B& b) { b.setEnabled(false); },
         [&](B& b) { EXPECT_EQ(background(b), std::nullopt); }, [&](B& b) { EXPECT_EQ(borderWidth(b), 0); },
         false},
        {"disabled with disableHover: hover all the same",
         [](B& b) {
             // disableHover lets a disabled button hover, using the default colours.
             b.setEnabled(false);
             b.disableHover = true;
         },
         [&](B& b) { EXPECT_EQ(background(b), defaultHover); },
         [&](B& b) { EXPECT_EQ(background(b), defaultNormal); }},
    };
    // A fresh window per case keeps tracking areas, callbacks and layer state from carrying over
    // between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoverWindow<B> w;
        c.setup(*w.button);
        w.enter();
        c.entered(*w.button);
        w.exit();
        c.exited(*w.button);
        // reacts decides the whole callback history: one entry and one exit, or no callback at
        // all.
        EXPECT_EQ(w.calls, (c.reacts ? std::vector<bool>{true, false} : std::vector<bool>{}));
    }
}

// HXHoverButton applies only the values that were set; whatever was left unset keeps the button's
// current look.
TEST(HXHoverButtonTest, HoverCases) {
    using B = HXHoverButton;
    struct Case {
        const char* name;
        std::function<void(B&)> setup;
        std::function<void(B&)> entered;
        std::function<void(B&)> exited;
        bool reacts = true;
    };
    // Sets every normal and hover property that the cases below check.
    auto everything = [](B& b) {
        b.normalBackColor = kBlue;
        b.hoverBackColor = kRed;
        b.normalImage = kNormalImage;
        b.hoverImage = kHoverImage;
        b.normalTitleColor = kGrey;
        b.hoverTitleColor = kGreen;
        b.normalBoardColor = kGrey;
        b.hoverBoardColor = kGreen;
    };
    const Case cases[] = {
        {"every value set: each applies", everything,
         [](B& b) {
             EXPECT_EQ(background(b), kRed);
             EXPECT_EQ(b.image(), kHoverImage);
             EXPECT_EQ(titleColor(b), kGreen);
             EXPECT_EQ(b.layer()->borderColor(), kGreen);
             EXPECT_EQ(borderWidth(b), 1);
         },
         [](B& b) {
             EXPECT_EQ(background(b), kBlue);
             EXPECT_EQ(b.image(), kNormalImage);
             EXPECT_EQ(titleColor(b), kGrey);
             EXPECT_EQ(b.layer()->borderColor(), kGrey);
         }},
        {"unset values leave the appearance alone", [](B& b) { b.hoverTitleColor = kRed; },
         [](B& b) {
             EXPECT_EQ(titleColor(b), kRed);
             // With no background or border colour set, hovering adds neither a layer background
             // nor a border.
             EXPECT_EQ(background(b), std::nullopt);
             EXPECT_EQ(borderWidth(b), 0);
         },
         [](B& b) { EXPECT_EQ(titleColor(b), kRed); }},
        {"alpha 0.5: no hover",
         [&](B& b) {
             everything(b);
             // An alpha of 0.5 is enough to suppress hover even with every value set; the callback
             // must not fire.
             b.setAlphaValue(0.5);
         },
         [](B& b) { EXPECT_EQ(background(b), std::nullopt); }, [](B&) {}, false},
        {"disabled: no hover",
         [&](B& b) {
             everything(b);
             b.setEnabled(false);
         },
         [](B& b) { EXPECT_EQ(background(b), std::nullopt); }, [](B&) {}, false},
        {"disabled with disableHover: hover",
         [&](B& b) {
             everything(b);
             b.setEnabled(false);
             b.disableHover = true;
         },
         [](B& b) { EXPECT_EQ(background(b), kRed); }, [](B& b) { EXPECT_EQ(background(b), kBlue); }},
        {"foridDisableHover wins over disableHover",
         [&](B& b) {
             everything(b);
             b.setEnabled(false);
             b.disableHover = true;
             // foridDisableHover is set on top of disableHover and keeps the disabled button from
             // hovering.
             b.foridDisableHover = true;
         },
         [](B& b) { EXPECT_EQ(background(b), std::nullopt); }, [](B&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoverWindow<B> w;
        c.setup(*w.button);
        w.enter();
        c.entered(*w.button);
        w.exit();
        c.exited(*w.button);
        EXPECT_EQ(w.calls, (c.reacts ? std::vector<bool>{true, false} : std::vector<bool>{}));
    }
}

TEST(HoverButtonTest, AreaFollowsTheButtonAndTitleColourCoversTheWholeTitle) {
    HoverWindow<PLHoverButton> w;
    // Exactly one area, even though the constructor's setFrame installed it a second time.
    ASSERT_EQ(w.button->trackingAreas().size(), 1u);
    auto area = w.button->trackingAreas().front();
    // The area spans the button's own bounds from the origin: 100×34 after the resize.
    EXPECT_EQ(area->rect(), NSMakeRect(0, 0, 100, 34));
    EXPECT_EQ(area->options(), 0x31u);
    EXPECT_EQ(area->owner(), w.button);

    // A non-ASCII title, so the colour must reach every index up to title.length() and not only
    // the first.
    w.button->setTitle("连接加速");
    setTitleColor(w.button, kRed);
    auto title = w.button->attributedTitle();
    for (qsizetype i = 0; i < title.length(); ++i) EXPECT_EQ(title.attributesAt(i).foregroundColor, kRed);
    // The recoloured title keeps the button's font.
    EXPECT_EQ(title.attributesAt(0).font, w.button->font());

    // Hovered before rendering, so the snapshot shows the default hover background.
    w.enter();
    QImage image = Snapshot::render(w.root.get());
    EXPECT_TRUE(image.save(QString(HX_TEST_OUTPUT_DIR) + "/hover-button.png"));
    NSColor c = Snapshot::colorAt(image, {52, 32});  // the hover background, over nothing
    // The sample should read the default hover green 186/255 at alpha 0.6, allowing 0.02 for
    // rendering rounding.
    EXPECT_NEAR(c.greenComponent(), 186 / 255.0, 0.02);
    EXPECT_NEAR(c.alphaComponent(), 0.6, 0.02);
}

}  // namespace
}  // namespace hxapp

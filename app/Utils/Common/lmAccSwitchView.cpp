/*
 * A custom on/off switch: a 23-point-high dark pill fills the view's width, with a round knob
 * placed inside it. The pill and knob are created lazily on first access and added in the
 * constructor. A click, when enabled, flips the state, animates the knob's x position and the
 * pill's colour over 0.2 seconds, then reports the new state through switchChangeBlock.
 */
#include "app/Utils/Common/lmAccSwitchView.h"

#include "app/Services/nsColorHex.h"
#include "platform/appkit/caBasicAnimation.h"

namespace hxapp {
namespace {
constexpr const char* kOffColor = "#474B5C";
constexpr const char* kOnColor = "#01F28D";
}  // namespace

using namespace appkit;

LMAccSwitchView::LMAccSwitchView(NSRect frame) : NSView(frame), switchPointWidth_(15.0) {
    setWantsLayer(true);
    layer()->setBackgroundColor(NSColor::clearColor());
    addSubview(mainBakView());
    NSLayoutConstraint::activateConstraints({
        mainBakView()->leadingAnchor().constraintEqualToAnchor(leadingAnchor()),
        mainBakView()->trailingAnchor().constraintEqualToAnchor(trailingAnchor()),
        mainBakView()->centerYAnchor().constraintEqualToAnchor(centerYAnchor()),
        mainBakView()->heightAnchor().constraintEqualToConstant(23),
    });
    mainBakView()->addSubview(switchPoint());
    // The recognizer captures this, so it relies on the view outliving its own gesture recognizer.
    addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>(
        [this](NSClickGestureRecognizer& recognizer) { viewClicked(recognizer); }));
}

NSView* LMAccSwitchView::mainBakView() {
    if (!mainBakView_) {
        mainBakView_ = new NSView;  // owned by this view once added
        mainBakView_->setTranslatesAutoresizingMaskIntoConstraints(false);
        mainBakView_->setWantsLayer(true);
        mainBakView_->layer()->setBackgroundColor(colorWithHex(kOffColor, 1.0));
        mainBakView_->layer()->setCornerRadius(11.5);
        mainBakView_->layer()->setMasksToBounds(true);
    }
    return mainBakView_;
}

NSView* LMAccSwitchView::switchPoint() {
    if (!switchPoint_) {
        double w = switchPointWidth_;
        // The knob uses a fixed frame inset 4 points in the pill, not constraints, so its size
        // comes from switchPointWidth_ at first access.
        switchPoint_ = new NSView(NSMakeRect(4, 4, w, w));  // owned by the pill once added
        switchPoint_->setWantsLayer(true);
        switchPoint_->layer()->setBackgroundColor(colorWithHex("#0D0D0D", 1.0));
        switchPoint_->layer()->setCornerRadius(w / 2);
        switchPoint_->layer()->setMasksToBounds(true);
    }
    return switchPoint_;
}

void LMAccSwitchView::viewClicked(NSClickGestureRecognizer&) {
    // A disabled switch ignores the click entirely: no state change, animation or callback.
    if (!enabled_) return;
    open_ = !open_;
    startSwitchAnimation();
    if (switchChangeBlock) switchChangeBlock(open_);
}

void LMAccSwitchView::startSwitchAnimation() {
    // Before the first layout the switch has no width yet; the console's switch is 40 wide.
    double w = frame().size.width > 0 ? frame().size.width : 40;
    double h = switchPointWidth_ * 0.5;
    // With the default 40-point width and a 15-point knob, h is 7.5 and far is 22.5, the knob's
    // two x positions.
    double far = w - h - 10;

    auto knob = CABasicAnimation::animationWithKeyPath("position.x");
    knob->fromValue = open_ ? h : far;
    knob->toValue = open_ ? far : h;
    knob->duration = 0.2;
    knob->repeatCount = 0;
    knob->fillMode = CAFillMode::Forwards;
    // Forward fill without removal keeps the end position on screen after the 0.2-second run.
    knob->removedOnCompletion = false;
    switchPoint()->layer()->addAnimation(knob, "position");

    auto pill = CABasicAnimation::animationWithKeyPath("backgroundColor");
    pill->fromValue = colorWithHex(open_ ? kOffColor : kOnColor, 1.0);
    pill->toValue = colorWithHex(open_ ? kOnColor : kOffColor, 1.0);
    pill->duration = 0.2;
    pill->repeatCount = 0;
    pill->fillMode = CAFillMode::Forwards;
    pill->removedOnCompletion = false;
    // The pill colour animates in step with the knob and keeps its final colour in the same way.
    mainBakView()->layer()->addAnimation(pill, "backgroundColor");
}

}  // namespace hxapp

/*
 * Keeps one shared HUD view, built once as a rounded card around a vertical stack of spinner,
 * status icon and wrapping label. The static entry points capture their arguments on the calling
 * thread and queue the work on the main queue. There present() attaches the HUD over a container,
 * sized to the container's bounds. Results start a 3-second timer that calls dismissView, while
 * loading waits for hide. dismissView detaches the HUD without destroying it, so the same instance
 * is reused.
 */
#include "app/Utils/Common/lmProgressHUD.h"

#include "app/Utils/Common/appArtwork.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsWindow.h"

namespace hxapp {

using namespace appkit;

namespace {
constexpr double kResultSeconds = 3.0;
constexpr NSColor kLoadingTextColor{157 / 255.0, 157 / 255.0, 158 / 255.0, 1};
}  // namespace

LMProgressHUD& LMProgressHUD::shared() {
    // The QPointer goes null once the HUD is destroyed, and the next call builds a new one.
    static QPointer<LMProgressHUD> hud;
    if (!hud) hud = new LMProgressHUD;  // loose until shown; then its container holds it
    return *hud;
}

LMProgressHUD::LMProgressHUD() : NSView(NSZeroRect) {
    // Called before the first imageNamed lookup below.
    registerAppArtwork();
    contentView_ = new NSView;
    contentView_->setWantsLayer(true);
    contentView_->layer()->setBackgroundColor(NSColor(42 / 255.0, 53 / 255.0, 61 / 255.0, 1));
    contentView_->layer()->setCornerRadius(16);
    contentView_->layer()->setMasksToBounds(true);
    contentView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(contentView_);

    contentBg_ = new NSStackView;
    contentBg_->setOrientation(NSUserInterfaceLayoutOrientation::Vertical);
    contentBg_->setSpacing(8);
    contentBg_->setAlignment(NSLayoutAttribute::CenterX);
    contentBg_->setDistribution(NSStackViewDistribution::Fill);
    contentBg_->setTranslatesAutoresizingMaskIntoConstraints(false);
    contentView_->addSubview(contentBg_);

    topIcon_ = new LMAnimationImageView(NSMakeRect(0, 0, 24, 24));
    topIcon_->setImage(NSImage::imageNamed("icon_status_loading"));
    topIcon_->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    statusIcon_ = new NSImageView;
    statusIcon_->setHiddenView(true);
    contentLabel_ = new LMCustomLabel;
    // Zero lines means the text wraps with no limit.
    contentLabel_->setMaximumNumberOfLines(0);
    contentLabel_->setFont(NSFont::systemFontOfSize(14));
    contentLabel_->setTextColor(kLoadingTextColor);
    contentLabel_->setAlignment(NSTextAlignment::Center);
    contentBg_->addArrangedSubview(topIcon_);
    contentBg_->addArrangedSubview(statusIcon_);
    contentBg_->addArrangedSubview(contentLabel_);

    // The card has no size constant: the stack's size plus 16 points top and bottom and 20 at each
    // side, so a 100-point-wide stack gives a 140-point card.
    NSLayoutConstraint::activateConstraints({
        contentView_->centerXAnchor().constraintEqualToAnchor(centerXAnchor()),
        contentView_->centerYAnchor().constraintEqualToAnchor(centerYAnchor()),
        contentBg_->topAnchor().constraintEqualToAnchor(contentView_->topAnchor(), 16),
        contentBg_->bottomAnchor().constraintEqualToAnchor(contentView_->bottomAnchor(), -16),
        contentBg_->leftAnchor().constraintEqualToAnchor(contentView_->leftAnchor(), 20),
        contentBg_->rightAnchor().constraintEqualToAnchor(contentView_->rightAnchor(), -20),
        topIcon_->widthAnchor().constraintEqualToConstant(24),
        topIcon_->heightAnchor().constraintEqualToConstant(24),
        statusIcon_->widthAnchor().constraintEqualToConstant(24),
        statusIcon_->heightAnchor().constraintEqualToConstant(24),
    });
}

LMProgressHUD::Target LMProgressHUD::targetOf(NSView* container) {
    // given separates "no container, so use the main window" from a container that existed at call
    // time but may be gone when the block runs.
    return Target{container != nullptr, QPointer<NSView>(container)};
}

void LMProgressHUD::cancelDismissTimer() {
    // An expired weak_ptr means no live timer remains; either way the reference is cleared.
    if (auto timer = dismissTimer.lock()) timer->invalidate();
    dismissTimer.reset();
}

bool LMProgressHUD::present(NSView* container, bool autoDismiss) {
    // A pending auto-dismiss from an earlier result would otherwise hide this new content early.
    cancelDismissTimer();
    if (!container) {
        auto window = MainWindowReference::get();
        container = window ? window->contentView() : nullptr;
    }
    if (!container) return false;
    // A frame, not constraints: the HUD keeps this size when the container changes later.
    setFrame(container->bounds());
    container->addSubview(this);
    if (autoDismiss) startDismissTimer();
    return true;
}

void LMProgressHUD::startDismissTimer() {
    cancelDismissTimer();
    auto timer =
        NSTimer::scheduledTimer(kResultSeconds, false, [self = QPointer<LMProgressHUD>(this)](NSTimer&) {
            if (self) self->dismissView();
        });
    dismissTimer = timer;
}

void LMProgressHUD::dismissView() {
    // Stopping the spin and the timer here means a later timer cannot remove a newer showing.
    topIcon_->stopRotating();
    cancelDismissTimer();
    // The shared HUD outlives its containers: taken back, not destroyed.
    [[maybe_unused]] NSView* self = removeFromSuperview().release();
}

void LMProgressHUD::showResult(const std::string& text, const Target& target, const char* icon) {
    // icon is copied as a pointer; showError and showSuccess pass string literals, which last for
    // the whole run.
    MainQueue::async([text, target, icon] {
        auto& hud = shared();
        // A container the caller named and that went away meanwhile shows nothing.
        NSView* container = target.given ? target.view.data() : nullptr;
        // No container given: show in the main window. Given and alive: show there. Given and
        // gone: show nothing, but still cancel the timer and update the contents.
        if (!target.given || container)
            hud.present(container, true);
        else
            hud.cancelDismissTimer();
        hud.topIcon_->setHiddenView(true);
        hud.topIcon_->stopRotating();
        hud.statusIcon_->setHiddenView(false);
        hud.statusIcon_->setImage(NSImage::imageNamed(icon));
        hud.contentLabel_->setStringValue(text);
        hud.contentLabel_->setTextColor(NSColor::whiteColor());
    });
}

void LMProgressHUD::showError(const std::string& text, NSView* container) {
    showResult(text, targetOf(container), "hud_error_icon");
}

void LMProgressHUD::showSuccess(const std::string& text, NSView* container) {
    showResult(text, targetOf(container), "hud_success_icon");
}

void LMProgressHUD::showLoading(const std::string& text, NSView* container) {
    // The target is built on the calling thread, while the caller's container is still valid.
    MainQueue::async([text, target = targetOf(container)] {
        auto& hud = shared();
        NSView* given = target.given ? target.view.data() : nullptr;
        if (!target.given || given)
            hud.present(given, false);
        else
            hud.cancelDismissTimer();
        hud.topIcon_->setHiddenView(false);
        hud.statusIcon_->setHiddenView(true);
        hud.contentLabel_->setStringValue(text);
        hud.contentLabel_->setTextColor(kLoadingTextColor);
        // startRotating returns early when already spinning, so repeated loading calls keep a
        // single animation.
        hud.topIcon_->startRotating();
        // This is queued again so it runs after the HUD is attached: layout gives the spinner its
        // final frame first, and only then is the anchor centred.
        MainQueue::async([self = QPointer<LMProgressHUD>(&hud)] {
            if (!self) return;
            self->layoutSubtreeIfNeeded();
            self->topIcon_->centerAnchorPoint();
        });
    });
}

void LMProgressHUD::hide() {
    // Queued like the show calls, so showLoading followed by hide from another thread ends hidden.
    MainQueue::async([] { shared().dismissView(); });
}

void LMProgressHUD::mouseDown(const NSEvent&) {}
void LMProgressHUD::mouseUp(const NSEvent&) {}

void LMProgressHUD::layout() {
    NSView::layout();
    // The spinner turns about its centre whatever the layout did.
    topIcon_->centerAnchorPoint();
}

}  // namespace hxapp

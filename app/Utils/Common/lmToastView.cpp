/*
 * Shows one shared toast, a rounded dark blur around a horizontal stack holding an optional icon
 * and a label. show picks the container, defaulting to the main window's content view. showIn
 * fills in the content, attaches the toast centred with fresh placement constraints, and restarts
 * a one-shot timer that calls dismiss. dismiss drops the constraints, detaches the toast without
 * destroying it and cancels the timer. The asserts check for the main thread in debug builds.
 */
#include "app/Utils/Common/lmToastView.h"

#include <QCoreApplication>
#include <QThread>
#include <cassert>

#include "platform/appkit/nsStackView.h"
#include "platform/appkit/nsVisualEffectView.h"
#include "platform/appkit/nsWindow.h"

namespace hxapp {

using namespace appkit;

namespace {
// Marked maybe_unused because its only callers are asserts, which NDEBUG compiles out; it returns
// false when no application exists.
[[maybe_unused]] bool onMainThread() {
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}
}  // namespace

LMToastView& LMToastView::shared() {
    assert(onMainThread());
    static QPointer<LMToastView> toast;
    if (!toast) toast = new LMToastView;  // loose until shown; then its container holds it
    return *toast;
}

LMToastView::LMToastView() {
    // The toast is placed only by the constraints that showIn creates.
    setTranslatesAutoresizingMaskIntoConstraints(false);
    setWantsLayer(true);
    layer()->setCornerRadius(10);
    layer()->setMasksToBounds(true);

    auto* blur = new NSVisualEffectView;
    blur->setMaterial(NSVisualEffectMaterial::Dark);
    blur->setState(NSVisualEffectState::Active);
    blur->setBlendingMode(NSVisualEffectBlendingMode::WithinWindow);
    blur->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(blur);

    auto* stack = new NSStackView;
    stack->setOrientation(NSUserInterfaceLayoutOrientation::Horizontal);
    stack->setAlignment(NSLayoutAttribute::CenterY);
    stack->setSpacing(6);
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(stack);

    statusIcon = new NSImageView;
    stack->addArrangedSubview(statusIcon);
    contentLabel = new LMCustomLabel;
    // A red default; showIn sets the caller's colour on every showing anyway.
    contentLabel->setTextColor(NSColor(1, 0, 0, 1));
    contentLabel->setFont(NSFont::systemFontOfSize(14));
    contentLabel->setAlignment(NSTextAlignment::Center);
    stack->addArrangedSubview(contentLabel);

    // The stack is centred and inset 15 from the top and 26 from the left, so the toast is 20 +
    // 2×15 = 50 points high and the stack width plus 52 wide.
    NSLayoutConstraint::activateConstraints({
        blur->leftAnchor().constraintEqualToAnchor(leftAnchor()),
        blur->rightAnchor().constraintEqualToAnchor(rightAnchor()),
        blur->topAnchor().constraintEqualToAnchor(topAnchor()),
        blur->bottomAnchor().constraintEqualToAnchor(bottomAnchor()),
        stack->centerXAnchor().constraintEqualToAnchor(centerXAnchor()),
        stack->centerYAnchor().constraintEqualToAnchor(centerYAnchor()),
        stack->topAnchor().constraintEqualToAnchor(topAnchor(), 15),
        stack->leftAnchor().constraintEqualToAnchor(leftAnchor(), 26),
        stack->heightAnchor().constraintEqualToConstant(20),
        statusIcon->widthAnchor().constraintEqualToConstant(18),
        statusIcon->heightAnchor().constraintEqualToConstant(18),
    });
}

void LMToastView::show(const std::string& text, const std::optional<std::string>& icon,
                       const NSColor& textColor, NSView* container, double duration) {
    // The toast works on the calling thread; only the main thread may touch views.
    assert(onMainThread());
    if (!container) {
        auto window = MainWindowReference::get();
        container = window ? window->contentView() : nullptr;
    }
    // With no container, the call is dropped without showing anything.
    if (!container) return;
    shared().showIn(container, text, icon, textColor, duration);
}

void LMToastView::showIn(NSView* container, const std::string& text, const std::optional<std::string>& icon,
                         const NSColor& textColor, double seconds) {
    duration = seconds;
    contentLabel->setStringValue(text);
    // nullopt both hides the icon and clears its image, so a previous icon cannot linger.
    statusIcon->setHiddenView(!icon);
    statusIcon->setImage(icon ? NSImage::imageNamed(*icon) : nullptr);
    contentLabel->setTextColor(textColor);

    // Added first, because the placement constraints need both views in one hierarchy.
    container->addSubview(this);
    // Deactivating the old placement first means re-showing, even in another container, replaces
    // the toast's position rather than adding conflicting constraints.
    NSLayoutConstraint::deactivateConstraints(placement_);
    placement_ = {
        centerXAnchor().constraintEqualToAnchor(container->centerXAnchor()),
        centerYAnchor().constraintEqualToAnchor(container->centerYAnchor()),
        widthAnchor().constraintLessThanOrEqualToAnchor(container->widthAnchor()),
    };
    NSLayoutConstraint::activateConstraints(placement_);

    // Example: a second toast shown one second into a two-second toast gets its full duration,
    // because the old timer can no longer dismiss it.
    if (auto pending = timer.lock()) pending->invalidate();
    timer.reset();
    // The run loop (our main queue) holds the timer, and the timer the toast, until it fires.
    auto next = NSTimer::scheduledTimer(duration, false, [self = QPointer<LMToastView>(this)](NSTimer&) {
        if (self) self->dismiss();
    });
    timer = next;
}

void LMToastView::dismiss() {
    // The constraints go first, before the toast leaves the container they refer to.
    NSLayoutConstraint::deactivateConstraints(placement_);
    placement_.clear();
    // The shared toast outlives its containers: taken back, not destroyed.
    [[maybe_unused]] NSView* self = removeFromSuperview().release();
    if (auto pending = timer.lock()) pending->invalidate();
    timer.reset();
}

}  // namespace hxapp

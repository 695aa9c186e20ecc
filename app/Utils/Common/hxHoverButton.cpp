/*
 * Swaps a button between its normal and hover appearance as the mouse enters and leaves a tracking
 * area. The area is rebuilt over the current bounds whenever the tracking areas are updated. Each
 * swap applies only the values that are set, then reports the state to hoverStateCallback.
 */
#include "app/Utils/Common/hxHoverButton.h"

#include "app/Utils/Common/nsButtonTitleColor.h"

namespace hxapp {

using namespace appkit;

HXHoverButton::HXHoverButton(NSRect frame) : NSButton(frame) {}

// foridDisableHover always wins. Otherwise disableHover skips the check for an enabled, fully
// opaque button, so a button at alpha 0.5 gets hover only when disableHover is set.
bool HXHoverButton::hoverAllowed() const {
    if (foridDisableHover) return false;
    return disableHover || (isEnabled() && alphaValue() >= 1.0);
}

// The Appearance fields refer to the button's own members, and each one is applied only when set.
// A border always gets width 1.
void HXHoverButton::apply(const Appearance& a) {
    if (a.image) setImage(a.image);
    if (a.backColor) {
        setWantsLayer(true);
        layer()->setBackgroundColor(*a.backColor);
    }
    if (a.title) setAttributedTitle(*a.title);
    if (a.titleColor) setTitleColor(this, *a.titleColor);
    if (a.boardColor) {
        setWantsLayer(true);
        layer()->setBorderWidth(1);
        layer()->setBorderColor(*a.boardColor);
    }
}

void HXHoverButton::mouseEntered(const NSEvent&) {
    if (!hoverAllowed()) return;
    apply({hoverImage, hoverBackColor, hoverTitle, hoverTitleColor, hoverBoardColor});
    // The callback fires only when hover was allowed, so it stays silent for a disabled or
    // translucent button.
    if (hoverStateCallback) hoverStateCallback(true);
}

void HXHoverButton::mouseExited(const NSEvent&) {
    if (!hoverAllowed()) return;
    apply({normalImage, normalBackColor, normalTitle, normalTitleColor, normalBoardColor});
    if (hoverStateCallback) hoverStateCallback(false);
}

void HXHoverButton::updateTrackingAreas() {
    // One area at a time, so that each crossing is reported once.
    if (trackingArea_) removeTrackingArea(trackingArea_);
    trackingArea_ = std::make_shared<NSTrackingArea>(
        bounds(),
        NSTrackingMouseEnteredAndExited | NSTrackingActiveWhenFirstResponder | NSTrackingActiveInKeyWindow,
        this);
    addTrackingArea(trackingArea_);
}

}  // namespace hxapp

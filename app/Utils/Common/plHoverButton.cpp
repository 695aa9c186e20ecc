/*
 * Switches a button between its normal and hover looks as the mouse crosses it. mouseEntered
 * applies the hover image or background, title, title colour and border, and mouseExited restores
 * the normal ones. Each reports the new state through hoverStateCallback. updateTrackingAreas
 * keeps a single tracking area matching the current bounds, so both events keep arriving after a
 * resize.
 */
#include "app/Utils/Common/plHoverButton.h"

#include "app/Utils/Common/nsButtonTitleColor.h"

namespace hxapp {

using namespace appkit;

PLHoverButton::PLHoverButton(NSRect frame) : NSButton(frame) {}

void PLHoverButton::mouseEntered(const NSEvent&) {
    // The early return happens only when disableHover is false and the button is disabled. An
    // enabled button, or a disabled one with disableHover set, takes the hover look.
    if (!disableHover && !isEnabled()) return;
    setWantsLayer(true);
    // Images are swapped only when both are set; otherwise the layer's background colour changes,
    // which needs the layer made just above.
    if (normalImage && hoverImage)
        setImage(hoverImage);
    else
        layer()->setBackgroundColor(hoverBackColor);
    if (hoverTitle) setAttributedTitle(*hoverTitle);
    if (hoverTitleColor) setTitleColor(this, *hoverTitleColor);
    // On exit the border width stays 1 and takes normalBoardColor, which is clear by default, so
    // the border disappears without changing the layout.
    if (hoverBoardColor) {
        layer()->setBorderWidth(1);
        layer()->setBorderColor(*hoverBoardColor);
    }
    if (hoverStateCallback) hoverStateCallback(true);
}

void PLHoverButton::mouseExited(const NSEvent&) {
    if (!disableHover && !isEnabled()) return;
    setWantsLayer(true);
    if (normalImage && hoverImage)
        setImage(normalImage);
    else
        layer()->setBackgroundColor(normalBackColor);
    if (normalTitle) setAttributedTitle(*normalTitle);
    if (normalTitleColor) setTitleColor(this, *normalTitleColor);
    layer()->setBorderWidth(1);
    layer()->setBorderColor(normalBoardColor);
    if (hoverStateCallback) hoverStateCallback(false);
}

void PLHoverButton::updateTrackingAreas() {
    // One area at a time, so that each crossing is reported once.
    if (trackingArea_) removeTrackingArea(trackingArea_);
    // The area is rebuilt from the current bounds, so a resized button is tracked over its new
    // size.
    trackingArea_ = std::make_shared<NSTrackingArea>(
        bounds(),
        NSTrackingMouseEnteredAndExited | NSTrackingActiveWhenFirstResponder | NSTrackingActiveInKeyWindow,
        this);
    addTrackingArea(trackingArea_);
}

}  // namespace hxapp

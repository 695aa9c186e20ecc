/*
 * Shows part of a document view through a clip view that fills the scroll view, and scrolls by
 * moving the document to minus the offset. A new document, a scroll, a wheel event, a layout pass
 * and a frame change all go through place(), which refits the clip view and clamps the offset.
 */
#include "platform/appkit/nsScrollView.h"

#include <algorithm>

namespace appkit {

NSScrollView::NSScrollView(NSRect frame) : NSView(frame), clip_(new NSClipView(bounds())) {
    addSubview(clip_);
}

void NSScrollView::setDocumentView(NSView* view) {
    if (document_ == view) return;
    if (document_) document_->removeFromSuperview();  // the old document goes away
    document_ = view;
    // A new document starts scrolled to its top left corner.
    offset_ = {};
    if (document_) clip_->addSubview(document_);
    place();
}

void NSScrollView::scrollToPoint(NSPoint point) {
    offset_ = point;
    place();
}

void NSScrollView::scrollWheel(const NSEvent& event) {
    if (!document_) return;
    // Subtracting the wheel deltas moves the offset against the wheel; place() then clamps it back
    // inside the document.
    offset_.x -= event.scrollingDeltaX;
    offset_.y -= event.scrollingDeltaY;
    place();
}

void NSScrollView::layout() {
    place();
}

void NSScrollView::place() {
    clip_->applyFrame(bounds());
    if (!document_) return;
    NSSize doc = document_->frame().size, visible = clip_->frame().size;
    // The offset stays between 0 and max(0, doc - visible). A 1000 wide document in a 300 wide
    // clip scrolls from 0 to 700. A document narrower than the clip stays at 0.
    offset_.x = std::clamp(offset_.x, 0.0, std::max(0.0, doc.width - visible.width));
    offset_.y = std::clamp(offset_.y, 0.0, std::max(0.0, doc.height - visible.height));
    document_->applyFrame(NSRect{{-offset_.x, -offset_.y}, doc});
}

}  // namespace appkit

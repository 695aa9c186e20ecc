#pragma once
// A scroll view: a clip view showing part of a document view, scrolled by the wheel and kept
// inside the document's edges.

#include "platform/appkit/nsView.h"

namespace appkit {

enum class NSScrollElasticity { Automatic = 0, None = 1, Allowed = 2 };

class NSClipView : public NSView {
public:
    explicit NSClipView(NSRect frame = NSZeroRect) : NSView(frame) {}
};

class NSScrollView : public NSView {
public:
    explicit NSScrollView(NSRect frame = NSZeroRect);

    NSClipView* contentView() const { return clip_; }
    NSView* documentView() const { return document_; }
    // The scroll view owns the document view.
    void setDocumentView(NSView* view);
    // The document's point at the clip view's top left corner.
    NSPoint scrollPosition() const { return offset_; }
    void scrollToPoint(NSPoint point);

    NSScrollElasticity verticalScrollElasticity() const { return verticalElasticity_; }
    void setVerticalScrollElasticity(NSScrollElasticity e) { verticalElasticity_ = e; }
    NSScrollElasticity horizontalScrollElasticity() const { return horizontalElasticity_; }
    void setHorizontalScrollElasticity(NSScrollElasticity e) { horizontalElasticity_ = e; }

    void scrollWheel(const NSEvent& event) override;
    void layout() override;

protected:
    void frameChanged() override { place(); }

private:
    void place();
    NSClipView* clip_;
    NSView* document_ = nullptr;
    NSPoint offset_;
    NSScrollElasticity verticalElasticity_ = NSScrollElasticity::Automatic;
    NSScrollElasticity horizontalElasticity_ = NSScrollElasticity::Automatic;
};

}  // namespace appkit

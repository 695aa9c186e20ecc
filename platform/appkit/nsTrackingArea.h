#pragma once
// A rectangle of a view that reports the mouse entering and leaving it to its owner.

#include <memory>

#include "platform/appkit/geometry.h"

namespace appkit {

class NSView;

enum NSTrackingAreaOptions : unsigned {
    NSTrackingMouseEnteredAndExited = 0x01,
    NSTrackingMouseMoved = 0x02,
    NSTrackingActiveWhenFirstResponder = 0x10,
    NSTrackingActiveInKeyWindow = 0x20,
    NSTrackingActiveInActiveApp = 0x40,
    NSTrackingActiveAlways = 0x80,
};

class NSTrackingArea {
public:
    NSTrackingArea(NSRect rect, unsigned options, NSView* owner)
        : rect_(rect), options_(options), owner_(owner) {}

    NSRect rect() const { return rect_; }
    unsigned options() const { return options_; }
    NSView* owner() const { return owner_; }

private:
    friend class NSView;
    friend class EventRouter;
    NSRect rect_;
    unsigned options_;
    NSView* owner_;
    bool mouseInside_ = false;
};

}  // namespace appkit

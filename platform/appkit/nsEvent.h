#pragma once
// A mouse, hover or wheel event as views receive it; locations are in the window's (root view's)
// coordinates.

#include "platform/appkit/geometry.h"

namespace appkit {

class NSTrackingArea;

struct NSEvent {
    enum class Type {
        LeftMouseDown,
        LeftMouseUp,
        LeftMouseDragged,
        RightMouseDown,
        MouseMoved,
        MouseEntered,
        MouseExited,
        ScrollWheel
    };
    Type type = Type::MouseMoved;
    NSPoint locationInWindow;
    int clickCount = 1;
    double scrollingDeltaX = 0;  // points; positive moves the content right / down
    double scrollingDeltaY = 0;
    NSTrackingArea* trackingArea = nullptr;
};

}  // namespace appkit

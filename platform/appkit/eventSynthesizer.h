#pragma once
// Mouse, hover and wheel events made up for a window (a root view), delivered through Qt as real
// input is. Points are in the root view's coordinates.

#include "platform/appkit/geometry.h"

namespace appkit {

class NSView;

class EventSynthesizer {
public:
    static void mouseDown(NSView* root, NSPoint point);
    static void mouseUp(NSView* root, NSPoint point);
    static void click(NSView* root, NSPoint point);
    static void mouseMove(NSView* root, NSPoint point);
    // A move with the left button held (between mouseDown and mouseUp).
    static void mouseDrag(NSView* root, NSPoint point);
    // The pointer leaves the window.
    static void mouseExit(NSView* root);
    // Positive deltas move the content right and down (scrolling towards the top left).
    static void scrollWheel(NSView* root, NSPoint point, double deltaX, double deltaY);
    // A press of the secondary button (the context-menu click).
    static void rightClick(NSView* root, NSPoint point);
};

}  // namespace appkit

#pragma once
// Renders a view and everything in it to an image, as it is presented now, for tests and people.

#include <QImage>
#include <string>

#include "platform/appkit/geometry.h"
#include "platform/appkit/nsColor.h"

namespace appkit {

class NSView;

class Snapshot {
public:
    // Lays the window out and shows the animations' current values first.
    static QImage render(NSView* view, double scale = 2);
    static bool writePng(NSView* view, const std::string& path, double scale = 2);
    // The colour at a point of the view's coordinates in an image rendered at `scale`.
    static NSColor colorAt(const QImage& image, NSPoint point, double scale = 2);
};

}  // namespace appkit

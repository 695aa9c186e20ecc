#pragma once
// The console's own small views: the scroll view's top-down document view, a list row that tells a
// tap from a drag and offers an edit menu, and the cover that swallows input while acceleration is
// connecting, on or closing.

#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/nsView.h"

namespace hxapp {

// Content laid out from the top (our views are top-down already; the class keeps the console's shape).
class FlippedView : public appkit::NSView {
public:
    using NSView::NSView;
    bool isFlipped() const { return true; }
};

class TappableView : public appkit::NSView {
public:
    using NSView::NSView;
    std::function<void()> onTap;
    std::function<void()> onEditMenu;
    std::optional<appkit::NSPoint> pendingTapLocation;

    void mouseDown(const appkit::NSEvent& event) override;
    void mouseUp(const appkit::NSEvent& event) override;
    std::shared_ptr<appkit::NSMenu> menuForEvent(const appkit::NSEvent& event) override;
    void handleEditMenuAction();
};

class BlockingView : public appkit::NSView {
public:
    using NSView::NSView;
    std::function<void()> onTap;

    void mouseDown(const appkit::NSEvent&) override {}
    void rightMouseDown(const appkit::NSEvent&) override {}
    void scrollWheel(const appkit::NSEvent&) override {}
    void mouseUp(const appkit::NSEvent& event) override;
    bool acceptsFirstMouse() const { return true; }
};

}  // namespace hxapp

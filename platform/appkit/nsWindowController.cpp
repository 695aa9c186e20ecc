/*
 * Creates the window lazily through the overridable loadWindow and calls windowDidLoad only on
 * success; close merely hides it.
 */
#include "platform/appkit/nsWindowController.h"

namespace appkit {

std::shared_ptr<NSWindow> NSWindowController::window() {
    if (!window_ && !loading_) {
        // The flag makes a loadWindow that calls window() get null instead of recursing.
        loading_ = true;
        window_ = loadWindow();
        loading_ = false;
        if (window_) windowDidLoad();
    }
    return window_;
}

void NSWindowController::close() {
    if (window_) window_->close();
}

}  // namespace appkit

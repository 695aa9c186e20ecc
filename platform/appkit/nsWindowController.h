#pragma once
// A window controller: makes its window on first use (`loadWindow`, built in code on this platform)
// and is told when it did.

#include <memory>
#include <string>

#include "platform/appkit/nsWindow.h"

namespace appkit {

class NSWindowController {
public:
    NSWindowController() = default;
    virtual ~NSWindowController() = default;
    NSWindowController(const NSWindowController&) = delete;
    NSWindowController& operator=(const NSWindowController&) = delete;

    // Loads the window when it is not yet; null when there is none.
    std::shared_ptr<NSWindow> window();
    bool isWindowLoaded() const { return window_ != nullptr; }
    virtual std::string windowNibName() const { return {}; }
    void close();

protected:
    virtual std::shared_ptr<NSWindow> loadWindow() { return nullptr; }
    virtual void windowDidLoad() {}

private:
    std::shared_ptr<NSWindow> window_;
    bool loading_ = false;
};

}  // namespace appkit

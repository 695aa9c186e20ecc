#pragma once
// The application's delegate: owns the single window of fixed size 375 by 812, puts the splash
// screen into it at launch, brings it back on reopen, and asks before quitting while acceleration
// runs. Every screen change goes through getMainWindow and setRootViewController.

#include <cstdint>
#include <memory>

#include "platform/appkit/geometry.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsViewController.h"
#include "platform/appkit/nsWindow.h"

namespace hxapp {

class AppDelegate : public appkit::NSApplicationDelegate {
public:
    static constexpr appkit::NSSize kWindowSize{375.0, 812.0};
    // The window's saved frame from the main interface definition, removed at every launch.
    static constexpr char kSavedFrameKey[] = "NSWindow Frame IQv-IB-iLA";
    // How long a quit waits for the helper to answer the disconnect.
    static constexpr double kQuitStopWaitSeconds = 3.0;

    std::shared_ptr<appkit::NSWindow> window;

    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    bool applicationSupportsSecureRestorableState() override { return false; }
    appkit::NSApplicationTerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override {}

    // Main thread only. Never fails: makes the window when there is none.
    static std::shared_ptr<appkit::NSWindow> getMainWindow();
    static void setRootViewController(std::shared_ptr<appkit::NSViewController> controller,
                                      appkit::NSWindow& window);

private:
    static std::shared_ptr<AppDelegate> current();
    void configureInitialWindow();
    static void fixSize(appkit::NSWindow& window);
    std::uint64_t quitDeadline_ = 0;
};

}  // namespace hxapp

/*
 * Adopts or creates the application's one window, sizes it, and installs the splash screen at
 * launch. On launch, the saved frame is removed and any window AppKit already made is adopted.
 * getMainWindow falls back from the delegate's window to the application's first window, and then
 * to a new window. It records the result on the delegate and in MainWindowReference, so later
 * calls return the same window. A quit while acceleration is on asks the user through a modal
 * alert. After a confirm, termination is deferred until the helper answers the disconnect or a
 * deadline passes.
 */
#include "app/appDelegate.h"

#include <utility>

#include "app/Main/Splash/splashViewController.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Utils/Common/appArtwork.h"
#include "app/Utils/Common/customWindowAlert.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

using namespace appkit;

namespace {
// Used only when getMainWindow has to create the window itself.
constexpr NSWindowStyleMask kStyleMask = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                         NSWindowStyleMaskMiniaturizable |
                                         NSWindowStyleMaskFullSizeContentView;
static_assert(kStyleMask == 32775);
}  // namespace

// Null when the application's delegate is not an AppDelegate, for instance one returned by a
// scenario hook. Callers then work without stored state.
std::shared_ptr<AppDelegate> AppDelegate::current() {
    return std::dynamic_pointer_cast<AppDelegate>(NSApplication::shared().delegate());
}

// Minimum and maximum size fixed, and the frame fitted to the content, origin kept.
void AppDelegate::fixSize(NSWindow& window) {
    window.setMinSize(kWindowSize);
    window.setMaxSize(kWindowSize);
    // Converts the 375 by 812 content size into a frame size that includes the title bar; only the
    // size is taken, and the current origin is kept.
    NSRect frame = window.frameRectForContentRect(NSRect{{0, 0}, kWindowSize});
    window.setFrame(NSRect{window.frame().origin, frame.size}, true, false);
}

// Runs from both launch callbacks; once a window is adopted, the early return makes later calls do
// nothing. With no window yet, getMainWindow makes one later.
void AppDelegate::configureInitialWindow() {
    if (window) return;
    auto windows = NSApplication::shared().windows();
    if (windows.empty()) return;
    window = windows.front();
    MainWindowReference::set(window);
    window->setRestorable(false);
    fixSize(*window);
    window->center();
}

void AppDelegate::applicationWillFinishLaunching() {
    registerAppArtwork();
    // Removed before the window is adopted, so a frame saved by an earlier run is not restored.
    NSUserDefaults::standardUserDefaults().removeObjectForKey(kSavedFrameKey);
    configureInitialWindow();
}

void AppDelegate::applicationDidFinishLaunching() {
    configureInitialWindow();
    auto main = getMainWindow();
    // getMainWindow always returns a window, so dereferencing it here is valid.
    setRootViewController(std::make_shared<SplashViewController>(), *main);
}

std::shared_ptr<NSWindow> AppDelegate::getMainWindow() {
    auto delegate = current();
    std::shared_ptr<NSWindow> main = delegate ? delegate->window : nullptr;
    // Second choice is the application's first window, for when the delegate holds none or is not
    // an AppDelegate.
    if (!main) {
        auto windows = NSApplication::shared().windows();
        if (!windows.empty()) main = windows.front();
    }
    if (!main) {
        main = NSWindow::create(NSRect{{0, 0}, kWindowSize}, kStyleMask, NSBackingStoreType::Buffered, false);
        main->setTitlebarAppearsTransparent(true);
        main->setTitleVisibility(NSWindowTitleVisibility::Hidden);
        // Keeps the window object alive after it is closed, so a reopen can show the same window
        // again.
        main->setReleasedWhenClosed(false);
        main->center();
        main->makeKeyAndOrderFront();
    }
    // Stored back so the next call takes the first branch and returns this same window.
    if (delegate) delegate->window = main;
    MainWindowReference::set(main);
    return main;
}

void AppDelegate::setRootViewController(std::shared_ptr<NSViewController> controller, NSWindow& window) {
    window.setRestorable(false);
    // Sizes the view before it becomes the content, so the window is not resized to the view's old
    // size; fixSize then restores the exact frame.
    controller->view()->setFrame(NSRect{{0, 0}, kWindowSize});
    window.setContentViewController(std::move(controller));
    window.setRestorable(false);
    fixSize(window);
    window.center();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    // Returning true lets AppKit handle the reopen itself; only when no window is visible is the
    // main window brought forward first.
    if (hasVisibleWindows) return true;
    auto main = getMainWindow();
    main->makeKeyAndOrderFront();
    main->setRestorable(false);
    fixSize(*main);
    return true;
}

NSApplicationTerminateReply AppDelegate::applicationShouldTerminate() {
    auto& manager = AcceleratorProcessManager::shared();
    if (manager.status != EAcceleratorStatus::on) return NSApplicationTerminateReply::TerminateNow;

    // Starts as cancel, so closing the alert any other way keeps the application running.
    auto answer = NSApplicationTerminateReply::TerminateCancel;
    // answer is read right after show returns, so only a choice made before that counts; it is
    // captured by reference to this frame.
    CustomWindowAlert::show(CustomWindowAlert::TitleStyle::iconTitle("icon_load_error_icon", "退出应用"),
                            "将断开正在加速的连接，确定退出？", false,
                            {CustomWindowAlert::ActionBtnStyle::normal("取消"),
                             CustomWindowAlert::ActionBtnStyle::confirm("确定")},
                            [&answer, &manager](long index) {
                                // Index 1 is the second button, the confirm one; any other index
                                // leaves the quit cancelled.
                                if (index != 1) return;
                                answer = NSApplicationTerminateReply::TerminateNow;
                                manager.stopAcceleration(false);
                            });
    if (answer != NSApplicationTerminateReply::TerminateNow) return answer;

    // Ending now would drop the disconnect request the stop just queued: the application ends once
    // the helper answered it, or after a bounded wait.
    auto replied = std::make_shared<bool>(false);
    // Called by the deadline or by the disconnect reply. The shared flag ensures the terminate
    // reply is sent only once, by whichever comes first.
    auto finish = [replied, weak = std::weak_ptr<AppDelegate>(current())] {
        if (*replied) return;
        *replied = true;
        // Takes the deadline id and resets it to 0, and cancels the deadline so it cannot fire
        // after a reply arrived. This is skipped if the delegate is gone.
        if (auto self = weak.lock()) MainQueue::cancel(std::exchange(self->quitDeadline_, 0));
        NSApplication::shared().replyToApplicationShouldTerminate(true);
    };
    // The deadline is stored before the reply callback is registered, so a reply that arrives at
    // once still finds an id to cancel.
    quitDeadline_ = MainQueue::after(kQuitStopWaitSeconds, finish);
    manager.onDisconnectReply(finish);
    // AppKit waits until replyToApplicationShouldTerminate is called from finish.
    return NSApplicationTerminateReply::TerminateLater;
}

}  // namespace hxapp

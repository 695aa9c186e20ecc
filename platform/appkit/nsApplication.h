#pragma once
// The application: its delegate, its windows, the modal loop and the way out. On this platform a
// second start of the program hands over to the running one (a local socket in the user's runtime
// directory) and counts as reopening it; Ctrl+Q and SIGTERM ask to terminate, as Quit does.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace appkit {

class NSWindow;

enum class NSApplicationTerminateReply { TerminateCancel = 0, TerminateNow = 1, TerminateLater = 2 };

using NSModalResponse = long;
inline constexpr NSModalResponse NSModalResponseStop = -1000;
inline constexpr NSModalResponse NSModalResponseAbort = -1001;

class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching() {}
    virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
    virtual bool applicationSupportsSecureRestorableState() { return false; }
    virtual NSApplicationTerminateReply applicationShouldTerminate() {
        return NSApplicationTerminateReply::TerminateNow;
    }
    virtual void applicationWillTerminate() {}
};

class NSApplication {
public:
    // Main thread only.
    static NSApplication& shared();

    std::shared_ptr<NSApplicationDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
    // Live windows in the order they were made.
    std::vector<std::shared_ptr<NSWindow>> windows() const;

    // Will-finish, then did-finish.
    void finishLaunching();
    // The Dock click: the delegate is asked with whether a window is visible.
    void reopen();
    // Asks the delegate; ends the main loop now, never, or when the delegate replies.
    void terminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isTerminated() const { return terminated_; }

    // Shows the window application-modal and runs a nested loop until stopModal/abortModal, or the
    // window goes away.
    NSModalResponse runModalForWindow(NSWindow& window);
    void stopModal() { stopModalWithCode(NSModalResponseStop); }
    void stopModalWithCode(NSModalResponse code);
    void abortModal() { stopModalWithCode(NSModalResponseAbort); }
    NSWindow* modalWindow() const;

    // Listens at `socketPath` for later starts, or, when a running instance answers there, tells it
    // to reopen and returns false.
    bool claimSingleInstance(const std::string& socketPath);
    // "<runtime directory>/<name>.sock".
    static std::string defaultInstanceSocketPath(const std::string& name);
    // Ctrl+Q and SIGTERM ask to terminate.
    void installQuitTriggers();
    // Launches and runs the main loop until terminated; the exit code.
    int run();

    // Between tests: forgets the delegate, the windows and any termination.
    void reset();

private:
    friend class NSWindow;
    NSApplication();
    ~NSApplication();
    void addWindow(const std::shared_ptr<NSWindow>& window);
    void windowHidden(NSWindow* window);
    void endTermination();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<NSApplicationDelegate> delegate_;
    bool terminated_ = false;
    bool running_ = false;
    bool asking_ = false;
    bool awaitingReply_ = false;
};

// The program's main: makes the Qt application and the delegate, hands a second start over to the
// running instance, and runs until terminated.
int NSApplicationMain(int argc, char** argv, const std::string& instanceName,
                      const std::function<std::shared_ptr<NSApplicationDelegate>()>& makeDelegate);

}  // namespace appkit

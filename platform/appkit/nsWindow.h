#pragma once
// A top-level window holding one content view (or a view controller's view). Frames are in screen
// coordinates with the origin top left; on this platform the window manager draws the title bar
// outside the frame, so a window's frame and its content rectangle are the same.

#include <QPointer>
#include <memory>
#include <string>

#include "platform/appkit/geometry.h"
#include "platform/appkit/nsColor.h"

class QWidget;

namespace appkit {

class NSView;
class NSViewController;

using NSWindowStyleMask = unsigned;
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1 << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1 << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1 << 3;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullSizeContentView = 1 << 15;

enum class NSBackingStoreType { Retained = 0, Nonretained = 1, Buffered = 2 };
enum class NSWindowTitleVisibility { Visible, Hidden };

class NSWindow : public std::enable_shared_from_this<NSWindow> {
public:
    // The application's window list holds the window weakly; its owner keeps it.
    static std::shared_ptr<NSWindow> create(NSRect contentRect, NSWindowStyleMask styleMask,
                                            NSBackingStoreType backing = NSBackingStoreType::Buffered,
                                            bool defer = false);
    ~NSWindow();
    NSWindow(const NSWindow&) = delete;
    NSWindow& operator=(const NSWindow&) = delete;

    NSView* contentView() const;
    // The window owns a view set directly; a controller's view stays its controller's.
    void setContentView(NSView* view);
    std::shared_ptr<NSViewController> contentViewController() const { return contentViewController_; }
    void setContentViewController(std::shared_ptr<NSViewController> controller);

    NSRect frame() const { return frame_; }
    void setFrame(NSRect frame, bool display, bool animate = false);
    NSRect frameRectForContentRect(NSRect contentRect) const { return contentRect; }
    NSRect contentRectForFrameRect(NSRect frameRect) const { return frameRect; }
    NSSize minSize() const { return minSize_; }
    void setMinSize(NSSize size);
    NSSize maxSize() const { return maxSize_; }
    void setMaxSize(NSSize size);
    // Centred in the screen's available area, never above its top edge.
    void center();

    void makeKeyAndOrderFront();
    void orderOut();
    // Hides the window; it stays alive and can be shown again.
    void close();
    bool isVisible() const;
    bool isKeyWindow() const;

    NSWindowStyleMask styleMask() const { return styleMask_; }
    bool isRestorable() const { return restorable_; }
    void setRestorable(bool restorable) { restorable_ = restorable; }
    bool titlebarAppearsTransparent() const { return titlebarTransparent_; }
    void setTitlebarAppearsTransparent(bool transparent) { titlebarTransparent_ = transparent; }
    NSWindowTitleVisibility titleVisibility() const { return titleVisibility_; }
    void setTitleVisibility(NSWindowTitleVisibility visibility);
    std::string title() const { return title_; }
    void setTitle(const std::string& title);
    bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
    void setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }
    bool isMovableByWindowBackground() const { return movableByBackground_; }
    void setMovableByWindowBackground(bool movable) { movableByBackground_ = movable; }
    NSColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(NSColor color);

    // The top-level widget that stands for the window.
    QWidget* widget() const;
    // The window a top-level widget stands for, if any.
    static NSWindow* forWidget(const QWidget* widget);

    // Keyboard focus: the old responder may refuse to resign; a view that does not accept it leaves
    // the window without one. False when the change did not happen.
    bool makeFirstResponder(NSView* view);
    NSView* firstResponder() const;

    // A sheet lies over the content, in front of everything in it, until it ends; one at a time.
    NSView* attachedSheet() const;
    // Takes the sheet into the content view, filling it; false (and the sheet deleted) when one is
    // already attached or there is no content.
    bool beginSheet(NSView* sheet);
    // Hides the sheet at once; it is deleted from the main queue, so a sheet's own button may end it.
    void endSheet(NSView* sheet);

private:
    friend class NSApplication;
    class Widget;
    NSWindow(NSRect contentRect, NSWindowStyleMask styleMask);
    void applyFrame();
    void applySizeLimits();
    void detachContent();
    void hidden();

    NSWindowStyleMask styleMask_;
    NSRect frame_;
    NSSize minSize_{0, 0};
    NSSize maxSize_{1e6, 1e6};
    bool restorable_ = true;
    bool titlebarTransparent_ = false;
    NSWindowTitleVisibility titleVisibility_ = NSWindowTitleVisibility::Visible;
    std::string title_;
    bool releasedWhenClosed_ = true;
    bool movableByBackground_ = false;
    NSColor backgroundColor_{0.93, 0.93, 0.93, 1};
    std::unique_ptr<Widget> widget_;
    NSView* contentView_ = nullptr;
    std::shared_ptr<NSViewController> contentViewController_;
    // Views, held as widgets so that this header needs no view.
    QPointer<QWidget> firstResponder_;
    QPointer<QWidget> sheet_;
};

// The process-wide reference to the application's main window, held weakly: the overlays that show
// in "the main window" read it. Main thread only.
class MainWindowReference {
public:
    static std::shared_ptr<NSWindow> get();
    static void set(const std::shared_ptr<NSWindow>& window);
};

}  // namespace appkit

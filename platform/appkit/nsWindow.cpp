/*
 * Backs each NSWindow with a private top-level QWidget that paints the background colour, turns a
 * title-bar close into a hide and reports hides the program asked for to the application. The
 * window keeps its frame in frame_ and pushes it to the widget through applyFrame, which sets the
 * size limits before the geometry. A directly set content view is resized to the frame, while a
 * controller's view sizes the window instead. detachContent is the single path that lets go of
 * content: it clears focus and sheet, then either hands a controller's view back or deletes a view
 * the window owned.
 */
#include "platform/appkit/nsWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsView.h"
#include "platform/appkit/nsViewController.h"

namespace appkit {

// The widget only ever belongs to one NSWindow and keeps a raw pointer back to it; the window's
// unique_ptr destroys the widget first among its owners.
class NSWindow::Widget : public QWidget {
public:
    explicit Widget(NSWindow* window) : QWidget(nullptr), window_(window) {}
    NSWindow* window() const { return window_; }

protected:
    void paintEvent(QPaintEvent*) override {
        // A background with no alpha paints nothing, so a translucent widget (see
        // setBackgroundColor) stays see-through.
        if (window_->backgroundColor_.alphaComponent() <= 0) return;
        QPainter painter(this);
        painter.fillRect(rect(), window_->backgroundColor_.toQColor());
    }
    void closeEvent(QCloseEvent* event) override {
        // A window closed from its title bar hides; it is never destroyed by closing.
        event->ignore();
        // close() hides the widget, which comes back through hideEvent below and notifies the
        // application.
        window_->close();
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        // Spontaneous hides come from the window system rather than from a hide() call, so they do
        // not count as the window being hidden.
        if (!event->spontaneous()) window_->hidden();
    }

private:
    NSWindow* window_;
};

std::shared_ptr<NSWindow> NSWindow::create(NSRect contentRect, NSWindowStyleMask styleMask,
                                           NSBackingStoreType, bool) {
    // The constructor is private, so the shared_ptr is made here; NSView::window relies on it
    // through shared_from_this. Backing and defer are ignored.
    std::shared_ptr<NSWindow> window(new NSWindow(contentRect, styleMask));
    NSApplication::shared().addWindow(window);
    return window;
}

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask styleMask)
    : styleMask_(styleMask), frame_(contentRect), widget_(std::make_unique<Widget>(this)) {
    Qt::WindowFlags flags = Qt::Window;
    // Without the titled style the window manager draws no frame at all.
    if (!(styleMask & NSWindowStyleMaskTitled)) flags |= Qt::FramelessWindowHint;
    widget_->setWindowFlags(flags);
    // The starting content view sits at the origin and has the content rectangle's size;
    // applyFrame then places the widget.
    setContentView(new NSView(NSRect{{0, 0}, contentRect.size}));
    applyFrame();
}

NSWindow::~NSWindow() {
    detachContent();
}

QWidget* NSWindow::widget() const {
    return widget_.get();
}

NSWindow* NSWindow::forWidget(const QWidget* widget) {
    // The dynamic_cast tells our own widgets apart from any other top-level QWidget, which yields
    // null.
    auto* w = dynamic_cast<const Widget*>(widget);
    return w ? w->window() : nullptr;
}

std::shared_ptr<NSWindow> NSView::window() const {
    // Walks up to the root view; only a window's content view has that window's widget as its
    // parent widget.
    const NSView* root = this;
    while (const NSView* s = root->superview()) root = s;
    NSWindow* window = NSWindow::forWidget(root->parentWidget());
    return window ? window->shared_from_this() : nullptr;
}

NSView* NSWindow::firstResponder() const {
    return static_cast<NSView*>(firstResponder_.data());
}

NSView* NSWindow::attachedSheet() const {
    return static_cast<NSView*>(sheet_.data());
}

bool NSWindow::makeFirstResponder(NSView* view) {
    // Worked cases: the same view gives true with no calls; an old responder that refuses gives
    // false and stays; null gives true and leaves no responder; a view of another window gives
    // false.
    if (view == firstResponder()) return true;
    if (firstResponder() && !firstResponder()->resignFirstResponder()) return false;
    firstResponder_ = nullptr;
    if (!view || view->window().get() != this) return view == nullptr;
    if (!view->acceptsFirstResponder()) return false;
    // Set first: a view becoming first responder may ask the window who has the focus.
    firstResponder_ = view;
    // On refusal the window is left with no responder, not the old one, which has already
    // resigned.
    if (!view->becomeFirstResponder()) {
        firstResponder_ = nullptr;
        return false;
    }
    return true;
}

bool NSWindow::beginSheet(NSView* sheet) {
    if (!sheet) return false;
    // The sheet is taken over in every case, so a refused sheet is deleted here rather than leaked
    // by the caller.
    if (sheet_ || !contentView_) {
        delete sheet;
        return false;
    }
    sheet_ = sheet;
    contentView_->addSubview(sheet);
    sheet->setFrame(contentView_->bounds());
    return true;
}

void NSWindow::endSheet(NSView* sheet) {
    if (!sheet || sheet != sheet_) return;
    sheet_ = nullptr;
    sheet->setHiddenView(true);
    // Removal waits for the main queue, and the QPointer turns it into a no-op if the sheet was
    // deleted in the meantime.
    MainQueue::async([view = QPointer<NSView>(sheet)] {
        if (view) view->removeFromSuperview();  // the returned owner deletes it
    });
}

NSView* NSWindow::contentView() const {
    return contentView_;
}

void NSWindow::detachContent() {
    // Focus and sheet belonged to the old content.
    firstResponder_ = nullptr;
    sheet_ = nullptr;
    if (!contentView_) return;
    NSView* old = contentView_;
    contentView_ = nullptr;
    // isViewLoaded is checked first because view() would otherwise load a fresh view just to
    // compare it.
    if (contentViewController_ && contentViewController_->isViewLoaded() &&
        contentViewController_->view() == old) {
        // Back to its controller, which deletes a loose view when it goes.
        old->hide();
        old->setParent(nullptr);
    } else {
        delete old;
    }
}

void NSWindow::setContentView(NSView* view) {
    // Without this check, detachContent would delete the very view that is about to be set.
    if (view == contentView_) return;
    detachContent();
    // Reset after detachContent, which needs the old controller to decide whether the old view is
    // owned.
    contentViewController_.reset();
    contentView_ = view;
    if (!view) return;
    view->setParent(widget_.get());
    view->setFrame(NSRect{{0, 0}, frame_.size});
    view->setVisible(!view->isHiddenView());
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
    // The view is loaded before anything is detached, so loadView and viewDidLoad run while the
    // old content is still in place.
    NSView* view = controller ? controller->view() : nullptr;
    detachContent();
    // The old controller may own the old view; it goes after the new one is in place.
    auto previous = std::move(contentViewController_);
    contentViewController_ = std::move(controller);
    contentView_ = view;
    if (view) {
        view->setParent(widget_.get());
        // The controller's view keeps the size it was given; the window fits its content to it.
        view->setFrame(NSRect{{0, 0}, view->frame().size});
        view->setVisible(!view->isHiddenView());
        // Example: a 400×300 view in an 800×600 window resizes the window to 400×300.
        if (view->frame().size != frame_.size) {
            frame_.size = view->frame().size;
            applyFrame();
        }
    }
    previous.reset();
    // The controller may put another in its place when told.
    if (auto shown = contentViewController_) shown->viewDidAppear();
}

void NSWindow::setFrame(NSRect frame, bool, bool) {
    frame_ = frame;
    applyFrame();
}

void NSWindow::applyFrame() {
    // lround rounds halves away from zero: an origin x of 10.5 becomes 11.
    int x = int(std::lround(frame_.origin.x)), y = int(std::lround(frame_.origin.y));
    int w = int(std::lround(frame_.size.width)), h = int(std::lround(frame_.size.height));
    // Limits go first: on a non-resizable window the old fixed size would otherwise clamp the new
    // geometry.
    applySizeLimits();
    widget_->setGeometry(x, y, w, h);
    if (contentView_) contentView_->setFrame(NSRect{{0, 0}, frame_.size});
}

void NSWindow::setMinSize(NSSize size) {
    minSize_ = size;
    applySizeLimits();
}

void NSWindow::setMaxSize(NSSize size) {
    maxSize_ = size;
    applySizeLimits();
}

// The limits bind the user's resizing; the program sets any frame. Without the resizable style the
// user cannot resize at all.
void NSWindow::applySizeLimits() {
    // Rounds and clamps into the widget's range; a negative size gives 0.
    auto limit = [](double v) { return int(std::clamp(std::lround(v), 0L, long(QWIDGETSIZE_MAX))); };
    if (!(styleMask_ & NSWindowStyleMaskResizable)) {
        widget_->setFixedSize(limit(frame_.size.width), limit(frame_.size.height));
        return;
    }
    // The limits are widened first so that the new ones are never checked against stale ones.
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    int w = limit(frame_.size.width), h = limit(frame_.size.height);
    // The frame is kept inside the limits: with a 400-wide frame and a minimum width of 500, the
    // minimum becomes 400.
    widget_->setMinimumSize(std::min(w, limit(minSize_.width)), std::min(h, limit(minSize_.height)));
    widget_->setMaximumSize(std::max(w, limit(maxSize_.width)), std::max(h, limit(maxSize_.height)));
}

void NSWindow::center() {
    // Falls back to the primary screen before the widget has one; with no screen at all the frame
    // is left as it is.
    QScreen* screen = widget_->screen() ? widget_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    // Example: an 800-wide window in a 1920-wide area at x 0 gets x 560. Only y is clamped, so an
    // oversized window can start left of the area.
    frame_.origin.x = area.x() + std::floor((area.width() - frame_.size.width) / 2);
    frame_.origin.y = area.y() + std::max(0.0, std::floor((area.height() - frame_.size.height) / 2));
    applyFrame();
}

void NSWindow::makeKeyAndOrderFront() {
    widget_->show();
    // The offscreen platform keeps no stacking order, and says so on every call.
    if (QGuiApplication::platformName() != "offscreen") widget_->raise();
    widget_->activateWindow();
}

void NSWindow::orderOut() {
    widget_->hide();
}

void NSWindow::close() {
    widget_->hide();
}

void NSWindow::hidden() {
    // Reached from the widget's hideEvent for non-spontaneous hides.
    NSApplication::shared().windowHidden(this);
}

bool NSWindow::isVisible() const {
    return widget_->isVisible();
}

bool NSWindow::isKeyWindow() const {
    // A hidden widget never counts as key, even when Qt still reports it as active.
    return widget_->isVisible() && widget_->isActiveWindow();
}

void NSWindow::setTitleVisibility(NSWindowTitleVisibility visibility) {
    titleVisibility_ = visibility;
    // The stored title survives while hidden, so making the title visible again restores it.
    widget_->setWindowTitle(visibility == NSWindowTitleVisibility::Hidden ? QString()
                                                                          : QString::fromStdString(title_));
}

void NSWindow::setTitle(const std::string& title) {
    title_ = title;
    setTitleVisibility(titleVisibility_);
}

void NSWindow::setBackgroundColor(NSColor color) {
    backgroundColor_ = color;
    // The translucency attribute follows alpha, so that a fill below 1 shows what is behind the
    // window.
    widget_->setAttribute(Qt::WA_TranslucentBackground, color.alphaComponent() < 1);
    widget_->update();
}

namespace {
std::weak_ptr<NSWindow>& mainWindow() {
    // A function-local weak_ptr: it never keeps the window alive, and get() yields null once the
    // window is gone.
    static std::weak_ptr<NSWindow> window;
    return window;
}
}  // namespace

std::shared_ptr<NSWindow> MainWindowReference::get() {
    return mainWindow().lock();
}

void MainWindowReference::set(const std::shared_ptr<NSWindow>& window) {
    mainWindow() = window;
}

}  // namespace appkit

#pragma once
// A view: a QWidget with a frame in its superview's coordinates (top left origin), an optional
// layer that it paints, responder methods for mouse, hover and wheel events, tracking areas,
// click recognisers and auto layout anchors.

#include <QWidget>

class QPainter;
#include <memory>
#include <vector>

#include "platform/appkit/caLayer.h"
#include "platform/appkit/geometry.h"
#include "platform/appkit/nsClickGestureRecognizer.h"
#include "platform/appkit/nsEvent.h"
#include "platform/appkit/nsLayoutConstraint.h"
#include "platform/appkit/nsTrackingArea.h"

namespace appkit {

class NSWindow;
class NSViewAnimator;
class NSMenu;

inline constexpr double NSViewNoIntrinsicMetric = -1;

class NSView : public QWidget {
public:
    explicit NSView(NSRect frame = NSZeroRect);
    ~NSView() override;

    // The hierarchy; a superview owns its subviews.
    void addSubview(NSView* view);
    // Hands ownership back to the caller; dropping the result destroys the view.
    std::unique_ptr<NSView> removeFromSuperview();
    NSView* superview() const;
    std::vector<NSView*> subviews() const;
    NSView* rootView();
    bool isDescendantOf(const NSView* view) const;
    // The window whose content holds this view, if any.
    std::shared_ptr<NSWindow> window() const;

    NSRect frame() const { return frame_; }
    void setFrame(NSRect frame);
    NSRect bounds() const { return NSRect{{0, 0}, frame_.size}; }
    NSPoint convertPointFromRoot(NSPoint point) const;
    NSPoint convertPointToRoot(NSPoint point) const;
    bool isHiddenView() const { return hidden_; }
    void setHiddenView(bool hidden);
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);

    bool wantsLayer() const { return layer_ != nullptr; }
    void setWantsLayer(bool wants);
    CALayer* layer() const { return layer_.get(); }

    // Responder methods; by default mouse and wheel events go on to the superview.
    virtual NSView* hitTest(NSPoint pointInSuperview);
    virtual void mouseDown(const NSEvent& event);
    virtual void mouseUp(const NSEvent& event);
    // Moves with the left button held, sent to the view that took the mouse-down.
    virtual void mouseDragged(const NSEvent& event);
    virtual void mouseEntered(const NSEvent& event);
    virtual void mouseExited(const NSEvent& event);
    virtual void scrollWheel(const NSEvent& event);
    // A secondary click: pops up the view's context menu, or goes on to the superview without one.
    virtual void rightMouseDown(const NSEvent& event);
    virtual std::shared_ptr<NSMenu> menuForEvent(const NSEvent& event);

    // Keyboard focus, as the window hands it out.
    virtual bool acceptsFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }

    // Frame changes made through it animate inside an animation group (NSAnimationContext).
    NSViewAnimator animator();

    void addTrackingArea(std::shared_ptr<NSTrackingArea> area);
    void removeTrackingArea(const std::shared_ptr<NSTrackingArea>& area);
    const std::vector<std::shared_ptr<NSTrackingArea>>& trackingAreas() const { return trackingAreas_; }
    // Called when the view's geometry changed, so that areas follow it.
    virtual void updateTrackingAreas();

    void addGestureRecognizer(std::shared_ptr<NSClickGestureRecognizer> recognizer);
    const std::vector<std::shared_ptr<NSClickGestureRecognizer>>& gestureRecognizers() const {
        return recognizers_;
    }

    // Content drawn between the layer's background and its border, in view coordinates.
    virtual void drawRect(NSRect dirtyRect);
    void setNeedsDisplay() { update(); }

    // Auto layout.
    bool translatesAutoresizingMaskIntoConstraints() const { return translates_; }
    void setTranslatesAutoresizingMaskIntoConstraints(bool translates);
    NSLayoutAnchor leadingAnchor() { return {this, NSLayoutAttribute::Leading}; }
    NSLayoutAnchor trailingAnchor() { return {this, NSLayoutAttribute::Trailing}; }
    NSLayoutAnchor leftAnchor() { return {this, NSLayoutAttribute::Left}; }
    NSLayoutAnchor rightAnchor() { return {this, NSLayoutAttribute::Right}; }
    NSLayoutAnchor topAnchor() { return {this, NSLayoutAttribute::Top}; }
    NSLayoutAnchor bottomAnchor() { return {this, NSLayoutAttribute::Bottom}; }
    NSLayoutAnchor widthAnchor() { return {this, NSLayoutAttribute::Width}; }
    NSLayoutAnchor heightAnchor() { return {this, NSLayoutAttribute::Height}; }
    NSLayoutAnchor centerXAnchor() { return {this, NSLayoutAttribute::CenterX}; }
    NSLayoutAnchor centerYAnchor() { return {this, NSLayoutAttribute::CenterY}; }
    // NSViewNoIntrinsicMetric in a dimension that has none.
    virtual NSSize intrinsicContentSize() const;
    void invalidateIntrinsicContentSize() { setNeedsLayout(); }
    NSLayoutPriority contentHuggingPriority(NSLayoutConstraintOrientation orientation) const;
    void setContentHuggingPriority(NSLayoutPriority priority, NSLayoutConstraintOrientation orientation);
    NSLayoutPriority contentCompressionResistancePriority(NSLayoutConstraintOrientation orientation) const;
    void setContentCompressionResistancePriority(NSLayoutPriority priority,
                                                 NSLayoutConstraintOrientation orientation);
    // Lays out the window now when anything changed; otherwise the event loop does it soon.
    void setNeedsLayout();
    void layoutSubtreeIfNeeded();
    // Called after the window's constraints set this view's frame.
    virtual void layout() {}
    // Called at the start of every layout pass, so that a view can bring its own constraints up to date.
    virtual void updateConstraints() {}

    // From the layer: show the presented geometry and content.
    void layerChanged(bool geometry);
    // The frame setter without the layout bookkeeping (layout passes use it).
    void applyFrame(NSRect frame);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // Called when the frame changed by any means.
    virtual void frameChanged() {}
    // The painter of the current paint pass, for drawRect.
    QPainter& painter() const { return *painter_; }

private:
    friend class AutoLayout;
    friend class EventRouter;
    struct WindowState;
    class BorderOverlay;
    void applyGeometry();
    void updateBorderOverlay();
    void beginLayerPainting(QPainter& painter) const;
    void updateMask();
    double effectiveAlpha() const;
    WindowState& windowState();

    NSRect frame_;
    bool hidden_ = false;
    double alpha_ = 1;
    std::unique_ptr<CALayer> layer_;
    std::vector<std::shared_ptr<NSTrackingArea>> trackingAreas_;
    std::vector<std::shared_ptr<NSClickGestureRecognizer>> recognizers_;
    bool translates_ = true;
    NSLayoutPriority hugging_[2] = {NSLayoutPriorityDefaultLow, NSLayoutPriorityDefaultLow};
    NSLayoutPriority resistance_[2] = {NSLayoutPriorityDefaultHigh, NSLayoutPriorityDefaultHigh};
    bool needsLayout_ = false;
    std::unique_ptr<WindowState> window_;  // root views only
    QPainter* painter_ = nullptr;
    QWidget* borderOverlay_ = nullptr;
};

}  // namespace appkit

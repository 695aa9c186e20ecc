/*
 * Implements NSView on QWidget and routes Qt's mouse, wheel and hover events through EventRouter,
 * which always works from the root view. Qt positions are converted to root coordinates, the view
 * tree is hit tested, and responder methods walk up the superview chain. The root also holds a
 * lazily created WindowState with the pressed view, pending click recognisers and whether a layout
 * pass is queued. Geometry flows from frame_, or from the layer's presented frame when there is a
 * layer, into QWidget geometry through applyGeometry. setNeedsLayout marks the root and queues a
 * single AutoLayout pass on the main queue.
 */
#include "platform/appkit/nsView.h"

#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWheelEvent>
#include <cmath>
#include <numbers>

#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsMenu.h"
#include "platform/appkit/nsAnimationContext.h"

namespace appkit {

// Kept only on the root view. pressed is a QPointer, so it becomes null if that view is destroyed
// mid-gesture; recognisers are weak references; layoutScheduled stops setNeedsLayout from queueing
// duplicate passes.
struct NSView::WindowState {
    QPointer<NSView> pressed;
    std::vector<std::weak_ptr<NSClickGestureRecognizer>> recognizers;
    bool layoutScheduled = false;
};

// Delivers window events to views the way the platform does: by hit testing the view tree and
// walking the responder chain, whichever widget Qt picked.
class EventRouter {
public:
    // mapTo works here because every view is a child widget of its superview.
    static NSPoint rootPoint(NSView* view, QPointF local) {
        NSView* root = view->rootView();
        QPointF p = view == root ? local : view->mapTo(root, local);
        return {p.x(), p.y()};
    }

    // hitTest expects a point in superview coordinates, so the root's own origin is added back; a
    // parentless view's hitTest subtracts frame_.origin again. For example, a root at (100, 50)
    // and a point (10, 10) give (110, 60), which hitTest turns back into local (10, 10).
    static NSView* hit(NSView* root, NSPoint p) {
        return root->hitTest({p.x + root->frame().origin.x, p.y + root->frame().origin.y});
    }

    static void mouseDown(NSView* root, NSPoint p) {
        auto& state = root->windowState();
        // Reset first, so state from a press whose release never arrived does not carry into this
        // one.
        state.pressed = nullptr;
        state.recognizers.clear();
        NSView* target = hit(root, p);
        if (!target) return;
        // Enabled recognisers from the hit view up to the root are gathered innermost first, and
        // mouseUp tries them in that order.
        for (NSView* v = target; v; v = v->superview())
            for (auto& r : v->recognizers_)
                if (r->isEnabled()) state.recognizers.push_back(r);
        NSEvent event{NSEvent::Type::LeftMouseDown, p};
        // Any recogniser claims the click outright: no view gets mouseDown, and pressed stays
        // null, so no drag or mouseUp reaches a view.
        if (!state.recognizers.empty()) return;
        state.pressed = target;
        target->mouseDown(event);
    }

    static void rightMouseDown(NSView* root, NSPoint p) {
        if (NSView* target = hit(root, p)) target->rightMouseDown(NSEvent{NSEvent::Type::RightMouseDown, p});
    }

    static void mouseUp(NSView* root, NSPoint p) {
        auto& state = root->windowState();
        // Taken out of the state before any recogniser performs, so actions run with the window
        // state already cleared.
        auto recognizers = std::move(state.recognizers);
        // A moved-from vector is only valid but unspecified; clear makes it certainly empty.
        state.recognizers.clear();
        for (auto& weak : recognizers) {
            auto r = weak.lock();
            if (!r || !r->view()) continue;
            NSView* v = r->view();
            NSPoint local = v->convertPointFromRoot(p);
            // Only the first recogniser whose view still contains the release point performs. A
            // release outside all of them delivers nothing, because such a click never reached
            // mouseDown either.
            if (v->bounds().contains(local)) {
                r->perform();
                return;
            }
        }
        if (recognizers.empty() && state.pressed) {
            // Copied and cleared before the call, so mouseUp may start a new press or destroy the
            // view without leaving pressed set.
            QPointer<NSView> target = state.pressed;
            state.pressed = nullptr;
            target->mouseUp(NSEvent{NSEvent::Type::LeftMouseUp, p});
        }
    }

    static void collect(NSView* view,
                        std::vector<std::pair<QPointer<NSView>, std::shared_ptr<NSTrackingArea>>>& out) {
        // A hidden view hides its whole subtree from tracking.
        if (view->hidden_) return;
        for (auto& area : view->trackingAreas_) out.emplace_back(view, area);
        for (NSView* sub : view->subviews()) collect(sub, out);
    }

    // The view that took the mouse-down follows the drag; recognisers decide only at the release.
    static void mouseDragged(NSView* root, NSPoint p) {
        auto& state = root->windowState();
        if (!state.pressed) return;
        // Without a pressed view, because a recogniser took the press or nothing was hit, drags go
        // nowhere.
        QPointer<NSView> target = state.pressed;
        target->mouseDragged(NSEvent{NSEvent::Type::LeftMouseDragged, p});
    }

    // Enter and exit for every tracking area the pointer crossed; no point means it left the window.
    static void mouseMoved(NSView* root, std::optional<NSPoint> p) {
        // Collected before any handler runs, so handlers that change the tree do not disturb this
        // pass. The shared_ptr keeps each area alive, and a destroyed view is skipped through its
        // QPointer.
        std::vector<std::pair<QPointer<NSView>, std::shared_ptr<NSTrackingArea>>> areas;
        collect(root, areas);
        for (auto& [view, area] : areas) {
            if (!view) continue;
            bool inside = false;
            if (p) {
                NSPoint local = view->convertPointFromRoot(*p);
                inside = area->rect_.contains(local);
            }
            if (inside == area->mouseInside_) continue;
            area->mouseInside_ = inside;
            // Inside or outside state is kept for every area, but only areas with
            // NSTrackingMouseEnteredAndExited receive events.
            if (!(area->options_ & NSTrackingMouseEnteredAndExited)) continue;
            NSEvent event{inside ? NSEvent::Type::MouseEntered : NSEvent::Type::MouseExited,
                          p.value_or(NSPoint{})};
            event.trackingArea = area.get();
            if (inside)
                view->mouseEntered(event);
            else
                view->mouseExited(event);
        }
    }

    static void scrollWheel(NSView* root, NSPoint p, double dx, double dy) {
        NSView* target = hit(root, p);
        if (!target) return;
        NSEvent event{NSEvent::Type::ScrollWheel, p};
        event.scrollingDeltaX = dx;
        event.scrollingDeltaY = dy;
        target->scrollWheel(event);
    }
};

NSView::NSView(NSRect frame) : QWidget(nullptr), frame_(frame) {
    // Lets Qt send moves with no button held, which hover tracking needs.
    setMouseTracking(true);
    applyGeometry();
}

NSView::~NSView() {
    // Subviews go first, while this is still a view they can tell about their constraints.
    for (NSView* sub : subviews()) delete sub;
    layer_.reset();
    AutoLayout::forget(this);
}

void NSView::addSubview(NSView* view) {
    if (!view || view == this) return;
    view->setParent(this);
    view->applyGeometry();
    // Reparenting hides a QWidget, so visibility is restored from hidden_. raise puts the new view
    // last among the children, which is where hitTest looks first.
    view->setVisible(!view->hidden_);
    view->raise();
    // Keeps the border overlay above the new subview.
    updateBorderOverlay();
    view->updateTrackingAreas();
    setNeedsLayout();
}

std::unique_ptr<NSView> NSView::removeFromSuperview() {
    NSView* parent = superview();
    if (!parent) return nullptr;
    // Queues layout on the old root before the view leaves it.
    parent->setNeedsLayout();
    hide();
    setParent(nullptr);
    // A parentless QWidget has no owner, so the returned pointer becomes the view's only owner.
    return std::unique_ptr<NSView>(this);
}

NSView* NSView::superview() const {
    return dynamic_cast<NSView*>(parentWidget());
}

std::vector<NSView*> NSView::subviews() const {
    std::vector<NSView*> views;
    // children() also holds the BorderOverlay and other objects; the cast keeps only views, in
    // stacking order.
    for (QObject* child : children())
        if (auto* v = dynamic_cast<NSView*>(child)) views.push_back(v);
    return views;
}

NSView* NSView::rootView() {
    NSView* v = this;
    while (NSView* s = v->superview()) v = s;
    return v;
}

bool NSView::isDescendantOf(const NSView* view) const {
    for (const NSView* v = this; v; v = v->superview())
        if (v == view) return true;
    return false;
}

void NSView::setFrame(NSRect frame) {
    applyFrame(frame);
    setNeedsLayout();
}

void NSView::applyFrame(NSRect frame) {
    bool changed = frame != frame_;
    frame_ = frame;
    if (layer_) layer_->setSizeFromView(frame);
    applyGeometry();
    // The updates below run only on a real change, so layout passes that reassign the same frame
    // cause no repaint.
    if (changed) {
        updateMask();
        updateBorderOverlay();
        updateTrackingAreas();
        frameChanged();
        update();
    }
}

void NSView::applyGeometry() {
    NSRect f = layer_ ? layer_->presentedFrame() : frame_;
    // Each edge is rounded on its own, so adjoining frames share pixel edges. For example, x 10.4
    // with width 10.4 gives left 10 and right lround(20.8) = 21, so the width is 11.
    long left = std::lround(f.minX()), top = std::lround(f.minY());
    long right = std::lround(f.maxX()), bottom = std::lround(f.maxY());
    // A top-level widget is only resized; its position is left to the window system.
    if (!parentWidget()) {
        if (size() != QSize(int(right - left), int(bottom - top)))
            resize(int(right - left), int(bottom - top));
        return;
    }
    QRect g(int(left), int(top), int(right - left), int(bottom - top));
    if (g != geometry()) setGeometry(g);
}

NSPoint NSView::convertPointFromRoot(NSPoint point) const {
    NSPoint root = convertPointToRoot({0, 0});
    return {point.x - root.x, point.y - root.y};
}

NSPoint NSView::convertPointToRoot(NSPoint point) const {
    // Adds the origin of this view and of each ancestor, stopping before the root, whose origin is
    // its window position and not part of root coordinates.
    for (const NSView* v = this; v->superview(); v = v->superview()) {
        NSRect f = v->layer_ ? v->layer_->presentedFrame() : v->frame_;
        point.x += f.origin.x;
        point.y += f.origin.y;
    }
    return point;
}

void NSView::setHiddenView(bool hidden) {
    bool changed = hidden != hidden_;
    hidden_ = hidden;
    // For a parentless view only showing reaches Qt. Hiding only records hidden_, which addSubview
    // applies later.
    if (parentWidget() || !hidden) setVisible(!hidden);
    // A stack view gives a hidden view's room to the others.
    if (changed && superview()) setNeedsLayout();
}

void NSView::setAlphaValue(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    update();
}

double NSView::effectiveAlpha() const {
    double a = 1;
    // For example, 0.5 on this view under a parent at 0.8 paints at 0.4.
    for (const NSView* v = this; v; v = v->superview())
        a *= v->alpha_ * (v->layer_ ? v->layer_->presentedOpacity() : 1.0);
    return a;
}

void NSView::setWantsLayer(bool wants) {
    if (wants && !layer_) {
        layer_ = std::make_unique<CALayer>(this);
        layer_->setSizeFromView(frame_);
    } else if (!wants && layer_) {
        layer_.reset();
        // Drops any shadow effect; geometry, mask and border then follow frame_ alone.
        setGraphicsEffect(nullptr);
        applyGeometry();
        updateMask();
        updateBorderOverlay();
    }
    update();
}

void NSView::layerChanged(bool geometry) {
    if (geometry) {
        applyGeometry();
        updateMask();
    }
    // A shadow needs both a positive opacity and a colour; otherwise any effect is removed.
    if (layer_ && layer_->shadowOpacity() > 0 && layer_->shadowColor()) {
        auto* effect = dynamic_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
        if (!effect) {
            effect = new QGraphicsDropShadowEffect;  // owned by the widget
            setGraphicsEffect(effect);
        }
        QColor c = layer_->shadowColor()->toQColor();
        // Opacity scales the colour's own alpha: alpha 0.5 at opacity 0.4 gives 0.2.
        c.setAlphaF(c.alphaF() * float(layer_->shadowOpacity()));
        effect->setColor(c);
        effect->setBlurRadius(layer_->shadowRadius() * 2);
        // The platform's offset points up; ours down.
        effect->setOffset(layer_->shadowOffset().width, -layer_->shadowOffset().height);
    } else if (graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
    updateBorderOverlay();
    update();
}

void NSView::updateMask() {
    // The mask also clips subviews. It is set only for masked, rounded, non-empty views, and
    // cleared only when one is present.
    if (layer_ && layer_->masksToBounds() && layer_->cornerRadius() > 0 && width() > 0 && height() > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, width(), height()), layer_->cornerRadius(), layer_->cornerRadius());
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else if (!mask().isEmpty()) {
        clearMask();
    }
}

NSView* NSView::hitTest(NSPoint p) {
    if (hidden_) return nullptr;
    NSRect f = layer_ ? layer_->presentedFrame() : frame_;
    // A root keeps frame_.origin, matching the origin that hit() added to the point.
    if (!parentWidget()) f.origin = frame_.origin;
    if (!f.contains(p)) return nullptr;
    NSPoint local{p.x - f.origin.x, p.y - f.origin.y};
    auto subs = subviews();
    // Subviews are tried topmost first; the view itself is returned only when none of them takes
    // the point.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (NSView* v = (*it)->hitTest(local)) return v;
    return this;
}

void NSView::mouseDown(const NSEvent& event) {
    if (auto* s = superview()) s->mouseDown(event);
}
void NSView::mouseUp(const NSEvent& event) {
    if (auto* s = superview()) s->mouseUp(event);
}
void NSView::mouseDragged(const NSEvent& event) {
    if (auto* s = superview()) s->mouseDragged(event);
}
void NSView::mouseEntered(const NSEvent&) {}
void NSView::mouseExited(const NSEvent&) {}
void NSView::scrollWheel(const NSEvent& event) {
    if (auto* s = superview()) s->scrollWheel(event);
}

void NSView::rightMouseDown(const NSEvent& event) {
    if (auto menu = menuForEvent(event)) return NSMenu::popUpContextMenu(menu, event, this);
    if (auto* s = superview()) s->rightMouseDown(event);
}

std::shared_ptr<NSMenu> NSView::menuForEvent(const NSEvent&) {
    return nullptr;
}

void NSView::addTrackingArea(std::shared_ptr<NSTrackingArea> area) {
    if (area) trackingAreas_.push_back(std::move(area));
}

void NSView::removeTrackingArea(const std::shared_ptr<NSTrackingArea>& area) {
    std::erase(trackingAreas_, area);
}

void NSView::updateTrackingAreas() {}

void NSView::addGestureRecognizer(std::shared_ptr<NSClickGestureRecognizer> recognizer) {
    if (!recognizer) return;
    // mouseUp uses this view to test the release point.
    recognizer->view_ = this;
    recognizers_.push_back(std::move(recognizer));
}

NSViewAnimator NSView::animator() {
    return NSViewAnimator(this);
}

void NSView::drawRect(NSRect) {}

void NSView::beginLayerPainting(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(effectiveAlpha());
    if (!layer_) return;
    // Rotates about the anchor point, given as a fraction of the size: anchor (0.5, 0.5) on a 100
    // by 40 view turns about (50, 20). The angle is in radians.
    if (double angle = layer_->presentedRotationZ(); angle != 0) {
        QPointF anchor(layer_->anchorPoint().x * width(), layer_->anchorPoint().y * height());
        painter.translate(anchor);
        painter.rotate(angle * 180 / std::numbers::pi);
        painter.translate(-anchor);
    }
}

// The layer's border lies above its sublayers: a widget of its own, kept over the subviews.
class NSView::BorderOverlay : public QWidget {
public:
    explicit BorderOverlay(NSView* view) : QWidget(view), view_(view) {
        // Clicks pass through to the views beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const CALayer* layer = view_->layer();
        if (!layer || layer->borderWidth() <= 0) return;
        QPainter painter(this);
        view_->beginLayerPainting(painter);
        double w = layer->borderWidth();
        // The stroke is centred on a rect inset by half the width so that it stays inside the
        // widget. The radius shrinks by the same amount, so radius 8 with width 2 gives an inset
        // of 1 and a radius of 7.
        double r = std::max(0.0, layer->cornerRadius() - w / 2);
        QPainterPath border;
        border.addRoundedRect(QRectF(0, 0, width(), height()).adjusted(w / 2, w / 2, -w / 2, -w / 2), r, r);
        painter.strokePath(border, QPen(layer->borderColor().toQColor(), w));
    }

private:
    NSView* view_;
};

void NSView::updateBorderOverlay() {
    bool wanted = layer_ && layer_->borderWidth() > 0;
    if (!wanted) {
        // Hidden rather than deleted, so it can be reused later.
        if (borderOverlay_) borderOverlay_->hide();
        return;
    }
    if (!borderOverlay_) borderOverlay_ = new BorderOverlay(this);  // owned by this widget
    borderOverlay_->setGeometry(0, 0, width(), height());
    // Raised again above any subviews added since.
    borderOverlay_->raise();
    borderOverlay_->show();
    borderOverlay_->update();
}

void NSView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    beginLayerPainting(painter);
    QRectF rect(0, 0, width(), height());
    QPainterPath shape;
    if (layer_) {
        shape.addRoundedRect(rect, layer_->cornerRadius(), layer_->cornerRadius());
        if (auto bg = layer_->presentedBackgroundColor(); bg && bg->alphaComponent() > 0)
            painter.fillPath(shape, bg->toQColor());
        // Clips only this view's own drawRect painting; subviews are separate widgets, clipped by
        // updateMask.
        if (layer_->masksToBounds()) painter.setClipPath(shape);
    }
    // painter() is usable only during drawRect. save and restore undo any painter state drawRect
    // leaves behind.
    painter_ = &painter;
    painter.save();
    drawRect(bounds());
    painter.restore();
    painter_ = nullptr;
}

NSView::WindowState& NSView::windowState() {
    if (!window_) window_ = std::make_unique<WindowState>();
    return *window_;
}

void NSView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        EventRouter::rightMouseDown(rootView(), EventRouter::rootPoint(this, event->position()));
        return event->accept();
    }
    // Right presses go to rightMouseDown; buttons other than left and right get Qt's default
    // handling.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    EventRouter::mouseDown(rootView(), EventRouter::rootPoint(this, event->position()));
    event->accept();
}

void NSView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    EventRouter::mouseUp(rootView(), EventRouter::rootPoint(this, event->position()));
    event->accept();
}

void NSView::mouseMoveEvent(QMouseEvent* event) {
    // A move with the left button held is both a drag for the pressed view and a hover move for
    // tracking areas.
    if (event->buttons() & Qt::LeftButton)
        EventRouter::mouseDragged(rootView(), EventRouter::rootPoint(this, event->position()));
    EventRouter::mouseMoved(rootView(), EventRouter::rootPoint(this, event->position()));
    event->accept();
}

void NSView::leaveEvent(QEvent* event) {
    // Leaving a subview for its superview is a move inside the window, not an exit.
    if (!superview()) EventRouter::mouseMoved(this, std::nullopt);
    QWidget::leaveEvent(event);
}

void NSView::wheelEvent(QWheelEvent* event) {
    // Pixel deltas are used as they are. Otherwise the angle delta, in eighths of a degree, is
    // divided by 8, so a 120 notch gives 15.
    QPointF delta =
        !event->pixelDelta().isNull() ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta()) / 8.0;
    EventRouter::scrollWheel(rootView(), EventRouter::rootPoint(this, event->position()), delta.x(),
                             delta.y());
    event->accept();
}

void NSView::resizeEvent(QResizeEvent* event) {
    // A window resized from outside (by the user or the window system).
    if (!parentWidget() &&
        (std::lround(frame_.size.width) != width() || std::lround(frame_.size.height) != height())) {
        // Only the size is taken and the origin stays. applyGeometry is not called, since it would
        // resize the window again.
        frame_.size = {double(width()), double(height())};
        if (layer_) layer_->setSizeFromView(frame_);
        updateMask();
        updateBorderOverlay();
        setNeedsLayout();
    }
    QWidget::resizeEvent(event);
}

void NSView::setTranslatesAutoresizingMaskIntoConstraints(bool translates) {
    translates_ = translates;
    setNeedsLayout();
}

NSSize NSView::intrinsicContentSize() const {
    return {NSViewNoIntrinsicMetric, NSViewNoIntrinsicMetric};
}

NSLayoutPriority NSView::contentHuggingPriority(NSLayoutConstraintOrientation o) const {
    return hugging_[int(o)];
}
void NSView::setContentHuggingPriority(NSLayoutPriority p, NSLayoutConstraintOrientation o) {
    hugging_[int(o)] = p;
    setNeedsLayout();
}
NSLayoutPriority NSView::contentCompressionResistancePriority(NSLayoutConstraintOrientation o) const {
    return resistance_[int(o)];
}
void NSView::setContentCompressionResistancePriority(NSLayoutPriority p, NSLayoutConstraintOrientation o) {
    resistance_[int(o)] = p;
    setNeedsLayout();
}

void NSView::setNeedsLayout() {
    // Only the root's flag and queue count, so many calls during one event collapse into one
    // queued pass.
    NSView* root = rootView();
    root->needsLayout_ = true;
    auto& state = root->windowState();
    if (state.layoutScheduled) return;
    state.layoutScheduled = true;
    // A root destroyed before the queue runs is skipped.
    MainQueue::async([view = QPointer<NSView>(root)] {
        if (!view) return;
        // Cleared before laying out, so a setNeedsLayout during the pass queues another one.
        view->windowState().layoutScheduled = false;
        view->layoutSubtreeIfNeeded();
    });
}

void NSView::layoutSubtreeIfNeeded() {
    NSView* root = rootView();
    if (!root->needsLayout_) return;
    // Cleared before AutoLayout runs, so setFrame calls made inside the pass mark the tree dirty
    // again.
    root->needsLayout_ = false;
    AutoLayout::layout(root);
}

}  // namespace appkit

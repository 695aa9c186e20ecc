/*
 * Builds Qt mouse and wheel events at a point in the root view and sends them synchronously with
 * QCoreApplication::sendEvent to the child widget under that point, or to the root when there is
 * none, with the point mapped into that widget. Clicks are a press followed by a release. The
 * buttons argument carries the buttons held after the event, so a release passes none.
 */
#include "platform/appkit/eventSynthesizer.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include "platform/appkit/nsView.h"

namespace appkit {
namespace {

// The widget Qt would deliver to: the topmost one under the point.
QWidget* targetAt(NSView* root, NSPoint p, QPointF& local) {
    // childAt takes whole pixels, so the point is floored (10.7 becomes 10); the event itself
    // keeps the fractional point.
    QPoint rp(int(std::floor(p.x)), int(std::floor(p.y)));
    QWidget* w = root->childAt(rp);
    if (!w) w = root;
    // The root's own point needs no mapping; for a child, mapFrom converts from the root's
    // coordinates.
    local = w == root ? QPointF(p.x, p.y) : QPointF(w->mapFrom(root, QPointF(p.x, p.y)));
    return w;
}

void sendMouse(NSView* root, NSPoint p, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QPointF local;
    QWidget* w = targetAt(root, p, local);
    QMouseEvent event(type, local, QPointF(p.x, p.y), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

}  // namespace

void EventSynthesizer::rightClick(NSView* root, NSPoint p) {
    sendMouse(root, p, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton);
    sendMouse(root, p, QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton);
}

void EventSynthesizer::mouseDown(NSView* root, NSPoint p) {
    sendMouse(root, p, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
}

void EventSynthesizer::mouseUp(NSView* root, NSPoint p) {
    sendMouse(root, p, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
}

void EventSynthesizer::click(NSView* root, NSPoint p) {
    mouseDown(root, p);
    mouseUp(root, p);
}

void EventSynthesizer::mouseMove(NSView* root, NSPoint p) {
    sendMouse(root, p, QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
}

void EventSynthesizer::mouseDrag(NSView* root, NSPoint p) {
    // A move changes no button, so button is NoButton; the held left button goes in buttons.
    sendMouse(root, p, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton);
}

void EventSynthesizer::mouseExit(NSView* root) {
    // Leave goes to the root only and carries no position.
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(root, &event);
}

void EventSynthesizer::scrollWheel(NSView* root, NSPoint p, double dx, double dy) {
    QPointF local;
    QWidget* w = targetAt(root, p, local);
    // Deltas are rounded to whole pixels; the angle delta is eight times that, in Qt's eighths of
    // a degree. Example: dy 2.6 gives 3 pixels and 24.
    QPoint pixels(int(std::lround(dx)), int(std::lround(dy)));
    QWheelEvent event(local, QPointF(p.x, p.y), pixels, pixels * 8, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(w, &event);
}

}  // namespace appkit

/*
 * Implements the input handling of the console's row and cover views. A TappableView remembers
 * where a press began, unless it landed on a button inside the row. On release it calls onTap only
 * if ConsoleController::isTap accepts the movement since the press. A right click gives a menu
 * with one edit item that calls onEditMenu. BlockingView calls onTap when the release lands inside
 * its bounds.
 */
#include "app/Main/Home/ViewControllers/consoleViews.h"

#include <QPointer>

#include "app/Main/Home/ViewControllers/consoleController.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsMenu.h"

namespace hxapp {

using namespace appkit;

void TappableView::mouseDown(const NSEvent& event) {
    NSPoint local = convertPointFromRoot(event.locationInWindow);
    // A press on a button inside the row is the button's, not a tap.
    bool onButton = false;
    // The local point is shifted by the row's origin before hitTest. The loop then walks up from
    // the hit view to this row, and any NSButton on the way marks the press as the button's.
    for (NSView* v = hitTest(NSPoint{local.x + frame().origin.x, local.y + frame().origin.y}); v && v != this;
         v = v->superview())
        if (dynamic_cast<NSButton*>(v)) onButton = true;
    if (onButton)
        pendingTapLocation.reset();
    else
        pendingTapLocation = local;
    NSView::mouseDown(event);
}

void TappableView::mouseUp(const NSEvent& event) {
    if (!pendingTapLocation) return NSView::mouseUp(event);
    NSPoint local = convertPointFromRoot(event.locationInWindow);
    NSPoint start = *pendingTapLocation;
    pendingTapLocation.reset();
    // The tap may destroy this row, so the base mouseUp runs only if the guard still points to it.
    QPointer<TappableView> self(this);
    if (ConsoleController::isTap(local.x - start.x, local.y - start.y) && onTap) {
        auto tap = onTap;  // the tap may render the list again and remove this row
        tap();
    }
    if (self) NSView::mouseUp(event);
}

std::shared_ptr<NSMenu> TappableView::menuForEvent(const NSEvent&) {
    if (!onEditMenu) return nullptr;
    auto menu = std::make_shared<NSMenu>();
    QPointer<TappableView> self(this);
    // The item holds a guarded pointer, so choosing it after the row is gone does nothing.
    menu->addItem("编辑", "", [self] {
        if (self) self->handleEditMenuAction();
    });
    return menu;
}

void TappableView::handleEditMenuAction() {
    if (onEditMenu) {
        // A copy of the callback is made first, so the call can replace or destroy onEditMenu
        // while it runs.
        auto edit = onEditMenu;
        edit();
    }
}

void BlockingView::mouseUp(const NSEvent& event) {
    if (bounds().contains(convertPointFromRoot(event.locationInWindow)) && onTap) onTap();
}

}  // namespace hxapp

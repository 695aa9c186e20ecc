/*
 * Stores titled items and one process-wide record of the shown menu and its Qt widget.
 * popUpContextMenu records the menu and, unless the platform is offscreen, builds a QMenu. Each of
 * its actions calls back by index through a weak pointer. Hiding the widget or choosing an item
 * clears the record.
 */
#include "platform/appkit/nsMenu.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>

#include "platform/appkit/nsView.h"

namespace appkit {

namespace {

std::shared_ptr<NSMenu>& shown() {
    static std::shared_ptr<NSMenu> menu;
    return menu;
}

QPointer<QMenu>& shownWidget() {
    static QPointer<QMenu> widget;
    return widget;
}

}  // namespace

void NSMenu::addItem(std::string title, std::string keyEquivalent, std::function<void()> action) {
    items_.push_back({std::move(title), std::move(keyEquivalent), std::move(action)});
}

void NSMenu::performActionForItemAtIndex(std::size_t index) {
    if (index >= items_.size()) return;
    // Copied first, because dismissing drops the shown pointer, which may be the last owner of
    // this menu.
    auto action = items_[index].action;
    if (shown().get() == this) dismissShownMenu();
    if (action) action();
}

void NSMenu::popUpContextMenu(const std::shared_ptr<NSMenu>& menu, const NSEvent& event, NSView* view) {
    dismissShownMenu();
    if (!menu || !view) return;
    shown() = menu;
    // Offscreen there is no pointer to choose with: the menu is only remembered.
    if (QGuiApplication::platformName() == "offscreen") return;
    // Parented to the root view and deleted when closed; the QPointer becomes null once Qt deletes
    // it.
    auto* widget = new QMenu(view->rootView());
    widget->setAttribute(Qt::WA_DeleteOnClose);
    for (std::size_t i = 0; i < menu->items().size(); ++i) {
        QAction* action = widget->addAction(QString::fromStdString(menu->items()[i].title));
        // A weak pointer, so the connection does not keep the menu alive after its owners release
        // it.
        std::weak_ptr<NSMenu> weak = menu;
        QObject::connect(action, &QAction::triggered, [weak, i] {
            if (auto m = weak.lock()) m->performActionForItemAtIndex(i);
        });
    }
    QObject::connect(widget, &QMenu::aboutToHide, [menu] {
        // Clears the record only if this menu is still the shown one, so a newer popup is not
        // forgotten.
        if (shown() == menu) shown().reset();
    });
    shownWidget() = widget;
    NSView* root = view->rootView();
    widget->popup(root->mapToGlobal(QPoint(int(event.locationInWindow.x), int(event.locationInWindow.y))));
}

std::shared_ptr<NSMenu> NSMenu::shownMenu() {
    return shown();
}

void NSMenu::dismissShownMenu() {
    shown().reset();
    if (auto widget = shownWidget()) widget->close();
    shownWidget() = nullptr;
}

}  // namespace appkit

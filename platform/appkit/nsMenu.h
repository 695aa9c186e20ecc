#pragma once
// A context menu: titled items with actions. Popping one up shows it at the click and remembers it,
// so that tests (and an offscreen run) can choose an item without a real pointer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/nsEvent.h"

namespace appkit {

class NSView;

struct NSMenuItem {
    std::string title;
    std::string keyEquivalent;
    std::function<void()> action;
};

class NSMenu {
public:
    void addItem(std::string title, std::string keyEquivalent, std::function<void()> action);
    const std::vector<NSMenuItem>& items() const { return items_; }
    void performActionForItemAtIndex(std::size_t index);

    // Shows the menu at the event's location in the view's window.
    static void popUpContextMenu(const std::shared_ptr<NSMenu>& menu, const NSEvent& event, NSView* view);
    // The menu popped up last, while it is shown; closing it or choosing an item forgets it.
    static std::shared_ptr<NSMenu> shownMenu();
    static void dismissShownMenu();

private:
    std::vector<NSMenuItem> items_;
};

}  // namespace appkit

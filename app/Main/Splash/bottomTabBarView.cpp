/*
 * Builds the bottom tab bar: a dark background, a half-point separator along the top and, below
 * it, a horizontal stack that gives each item an equal share of the width. Each item's click calls
 * selectItem with its index, which marks that item alone and then passes the index to
 * onTabSelected.
 */
#include "app/Main/Splash/bottomTabBarView.h"

#include "app/Services/nsColorHex.h"
#include "platform/appkit/nsStackView.h"

namespace hxapp {

using namespace appkit;

BottomTabBarView::BottomTabBarView(const std::vector<MainItemType>& items) {
    setWantsLayer(true);
    layer()->setBackgroundColor(colorWithHex("#1E1E20", 1));

    auto* separator = new NSView;
    separator->setWantsLayer(true);
    separator->layer()->setBackgroundColor(NSColor(1, 1, 1, 0.1));
    separator->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(separator);

    auto* stack = new NSStackView;
    stack->setOrientation(NSUserInterfaceLayoutOrientation::Horizontal);
    stack->setDistribution(NSStackViewDistribution::FillEqually);
    stack->setSpacing(0);
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(stack);
    NSLayoutConstraint::activateConstraints({
        separator->topAnchor().constraintEqualToAnchor(topAnchor()),
        separator->leadingAnchor().constraintEqualToAnchor(leadingAnchor()),
        separator->trailingAnchor().constraintEqualToAnchor(trailingAnchor()),
        separator->heightAnchor().constraintEqualToConstant(0.5),
        stack->leadingAnchor().constraintEqualToAnchor(leadingAnchor()),
        stack->trailingAnchor().constraintEqualToAnchor(trailingAnchor()),
        stack->bottomAnchor().constraintEqualToAnchor(bottomAnchor()),
        stack->topAnchor().constraintEqualToAnchor(separator->bottomAnchor()),
    });

    // Item 0 starts selected, matching selectedIndex's initial 0.
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* item = new BottomTabItemView(items[i]);
        item->isSelected = i == 0;
        item->updateAppearance();
        // The items are the bar's own subviews: they never call after it is gone.
        item->onTap = [this, i] { selectItem(long(i)); };
        stack->addArrangedSubview(item);
        tabItemViews.push_back(item);
    }
}

// Marks before reporting, so a host that refuses the change has to re-mark the earlier item
// itself. An index with no matching item leaves every item unmarked.
void BottomTabBarView::selectItem(long index) {
    selectedIndex = index;
    for (std::size_t k = 0; k < tabItemViews.size(); ++k) {
        tabItemViews[k]->isSelected = long(k) == selectedIndex;
        tabItemViews[k]->updateAppearance();
    }
    if (onTabSelected) onTabSelected(index);
}

}  // namespace hxapp

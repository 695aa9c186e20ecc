#pragma once
// The strip at the bottom of the main screen: one item per tab, one marked as selected; every click
// on an item marks it and reports its index to the host, which may put the mark back.

#include <functional>
#include <vector>

#include "app/Main/Splash/bottomTabItemView.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

class BottomTabBarView : public appkit::NSView {
public:
    explicit BottomTabBarView(const std::vector<MainItemType>& items);

    long selectedIndex = 0;
    std::function<void(long)> onTabSelected;
    std::vector<BottomTabItemView*> tabItemViews;

    void selectItem(long index);
};

}  // namespace hxapp

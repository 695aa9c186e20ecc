#pragma once
// One item of the main screen's bottom tab bar: a symbol over a title, green when selected.

#include <functional>
#include <string>
#include <vector>

#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

// The main screen's tabs, in display order.
enum class MainItemType { console = 0, mine = 1 };

inline const std::vector<MainItemType>& allMainItemTypes() {
    static const std::vector<MainItemType> all = {MainItemType::console, MainItemType::mine};
    return all;
}

class BottomTabItemView : public appkit::NSView {
public:
    explicit BottomTabItemView(MainItemType type);

    const MainItemType itemType;
    bool isSelected = false;
    std::function<void()> onTap;
    appkit::NSImageView* const iconView;
    appkit::NSTextField* const titleLabel;

    static std::string title(MainItemType type);
    static std::string symbolName(MainItemType type);

    void updateAppearance();
    void handleTap() {
        if (onTap) onTap();
    }

private:
    void setupUI();
};

}  // namespace hxapp

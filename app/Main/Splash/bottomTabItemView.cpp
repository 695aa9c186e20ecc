/*
 * Builds one tab item: a 22 point icon 10 points below the top and the title 4 points under it,
 * both centred, with a click recogniser that forwards to onTap through handleTap. updateAppearance
 * derives title, symbol and colour from itemType and isSelected, so a change to isSelected shows
 * only once it is called again.
 */
#include "app/Main/Splash/bottomTabItemView.h"

#include "app/Services/nsColorHex.h"

namespace hxapp {

using namespace appkit;

BottomTabItemView::BottomTabItemView(MainItemType type)
    : itemType(type), iconView(new NSImageView), titleLabel(NSTextField::labelWithString("")) {
    setupUI();
}

// Any type other than console gets the personal-centre title; symbolName splits the same way.
std::string BottomTabItemView::title(MainItemType type) {
    return type == MainItemType::console ? "控制台" : "我的";
}

std::string BottomTabItemView::symbolName(MainItemType type) {
    return type == MainItemType::console ? "chart.bar.fill" : "person.fill";
}

void BottomTabItemView::setupUI() {
    iconView->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    iconView->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(iconView);
    titleLabel->setFont(NSFont::systemFontOfSize(11, NSFontWeight::Medium));
    titleLabel->setAlignment(NSTextAlignment::Center);
    addSubview(titleLabel);
    NSLayoutConstraint::activateConstraints({
        iconView->centerXAnchor().constraintEqualToAnchor(centerXAnchor()),
        iconView->topAnchor().constraintEqualToAnchor(topAnchor(), 10),
        iconView->widthAnchor().constraintEqualToConstant(22),
        iconView->heightAnchor().constraintEqualToConstant(22),
        titleLabel->centerXAnchor().constraintEqualToAnchor(centerXAnchor()),
        titleLabel->topAnchor().constraintEqualToAnchor(iconView->bottomAnchor(), 4),
    });
    // Running updateAppearance here gives the item its title and icon before the owner sets
    // isSelected.
    addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([this](auto&) { handleTap(); }));
    updateAppearance();
}

void BottomTabItemView::updateAppearance() {
    // Green when selected, grey otherwise, applied to both the title and the icon tint.
    NSColor color = colorWithHex(isSelected ? "#34D178" : "#9D9D9E", 1);
    std::string text = title(itemType);
    titleLabel->setStringValue(text);
    titleLabel->setTextColor(color);
    iconView->setImage(
        NSImage::imageWithSystemSymbolName(symbolName(itemType), text)
            ->imageWithSymbolConfiguration(
                NSImageSymbolConfiguration::configurationWithPointSize(20, NSFontWeight::Medium)));
    iconView->setContentTintColor(color);
}

}  // namespace hxapp

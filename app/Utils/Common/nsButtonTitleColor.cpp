/*
 * Copies the button's attributed title, colours its full range with one foreground colour and sets
 * it back.
 */
#include "app/Utils/Common/nsButtonTitleColor.h"

namespace hxapp {

void setTitleColor(appkit::NSButton* button, const appkit::NSColor& color) {
    appkit::NSMutableAttributedString title(button->attributedTitle());
    title.addForegroundColor(color, {0, title.length()});
    button->setAttributedTitle(title);
}

}  // namespace hxapp

#pragma once
// Recolours a button's whole attributed title.

#include "platform/appkit/nsButton.h"

namespace hxapp {

void setTitleColor(appkit::NSButton* button, const appkit::NSColor& color);

}  // namespace hxapp

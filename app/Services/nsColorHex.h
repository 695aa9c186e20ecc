#pragma once
// Colours from "#RRGGBB" texts (the "#" optional, white space around ignored); any other text gives
// opaque black.

#include <string_view>

#include "platform/appkit/nsColor.h"

namespace hxapp {

appkit::NSColor colorWithHex(std::string_view hex, double alpha);

}  // namespace hxapp

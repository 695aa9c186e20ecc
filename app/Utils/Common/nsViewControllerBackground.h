#pragma once
// The application's dark background (#09151E) on a screen's view; every full screen sets it first.

#include "platform/appkit/nsViewController.h"

namespace hxapp {

void setupBackgroundColor(appkit::NSViewController* controller);

}  // namespace hxapp

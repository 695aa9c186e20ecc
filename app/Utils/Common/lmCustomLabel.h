#pragma once
// A read-only, borderless label on a clear background that lets clicks through to what lies under it.

#include "platform/appkit/nsTextField.h"

namespace hxapp {

class LMCustomLabel : public appkit::NSTextField {
public:
    explicit LMCustomLabel(appkit::NSRect frame = appkit::NSZeroRect);
    appkit::NSView* hitTest(appkit::NSPoint point) override;
};

}  // namespace hxapp

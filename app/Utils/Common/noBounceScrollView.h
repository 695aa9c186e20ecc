#pragma once
// A scroll view whose content never bounces at its edges.

#include "platform/appkit/nsScrollView.h"

namespace hxapp {

class NoBounceScrollView : public appkit::NSScrollView {
public:
    explicit NoBounceScrollView(appkit::NSRect frame = appkit::NSZeroRect) : NSScrollView(frame) {}
    void drawRect(appkit::NSRect dirtyRect) override;
};

}  // namespace hxapp

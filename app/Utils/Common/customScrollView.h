#pragma once
// A scroll view whose wheel events can be handed to the enclosing view too, or only.

#include "platform/appkit/nsScrollView.h"

namespace hxapp {

class CustomScrollView : public appkit::NSScrollView {
public:
    explicit CustomScrollView(appkit::NSRect frame = appkit::NSZeroRect) : NSScrollView(frame) {}

    // The view scrolls itself.
    bool scrollingEnable = true;
    // Wheel events also go to the superview.
    bool strikeScroll = false;

    void scrollWheel(const appkit::NSEvent& event) override;
};

}  // namespace hxapp

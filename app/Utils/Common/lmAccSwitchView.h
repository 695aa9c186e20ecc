#pragma once
// The connect switch: a dark pill whose round knob slides right, turning the pill green, when
// switched on by a click.

#include <functional>

#include "platform/appkit/nsView.h"

namespace hxapp {

class LMAccSwitchView : public appkit::NSView {
public:
    explicit LMAccSwitchView(appkit::NSRect frame = appkit::NSZeroRect);

    bool isOpen() const { return open_; }
    // Does not animate; startSwitchAnimation shows the new state.
    void setOpen(bool open) { open_ = open; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    double switchPointWidth() const { return switchPointWidth_; }
    void setSwitchPointWidth(double width) { switchPointWidth_ = width; }
    std::function<void(bool)> switchChangeBlock;

    appkit::NSView* mainBakView();
    appkit::NSView* switchPoint();

    void startSwitchAnimation();
    void viewClicked(appkit::NSClickGestureRecognizer& recognizer);

private:
    bool open_ = false;
    bool enabled_ = true;
    double switchPointWidth_;
    appkit::NSView* mainBakView_ = nullptr;
    appkit::NSView* switchPoint_ = nullptr;
};

}  // namespace hxapp

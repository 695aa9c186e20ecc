#pragma once
// The sign-in button: a rounded, layer-drawn view with three looks (disabled, normal, pressed) that
// handles the mouse itself; a click that ends inside it calls onTap.

#include <functional>

#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

class LoginButton : public appkit::NSView {
public:
    enum class ButtonState { disabled = 0, normal = 1, pressed = 2 };

    explicit LoginButton(appkit::NSRect frame = appkit::NSZeroRect);

    std::function<void()> onTap;
    ButtonState buttonState() const { return buttonState_; }
    // Repaints only on a change.
    void setButtonState(ButtonState state);
    bool isEnabled() const { return isEnabled_; }
    // Normal when enabled, disabled otherwise.
    void setEnabled(bool enabled);
    appkit::NSTextField* const titleLabel;

    void updateAppearance();

    void mouseDown(const appkit::NSEvent& event) override;
    void mouseDragged(const appkit::NSEvent& event) override;
    void mouseUp(const appkit::NSEvent& event) override;

private:
    void setupUI();
    bool inside(const appkit::NSEvent& event) const;

    ButtonState buttonState_ = ButtonState::disabled;
    bool isEnabled_ = false;
};

}  // namespace hxapp

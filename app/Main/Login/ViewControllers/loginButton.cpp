/*
 * Draws and drives the sign-in button. The constructor builds the title label, and setupUI gives
 * the view its layer, centres the label and paints the first look. From then on every change of
 * look goes through setButtonState, which stores the state and calls updateAppearance only when
 * the state differs. setEnabled switches between normal and disabled. The mouse handlers move
 * between normal and pressed only while enabled, and mouseUp calls onTap when the release lands
 * inside the bounds.
 */
#include "app/Main/Login/ViewControllers/loginButton.h"

#include "app/Services/nsColorHex.h"

namespace hxapp {

using namespace appkit;

namespace {
// The colour set here is the one updateAppearance uses for the disabled look, which is the
// starting state.
NSTextField* makeTitleLabel() {
    auto* label = NSTextField::labelWithString("登录");
    label->setTextColor(colorWithHex("#009664", 1));
    label->setFont(NSFont::systemFontOfSize(16, NSFontWeight::Medium));
    label->setAlignment(NSTextAlignment::Center);
    return label;
}
}  // namespace

LoginButton::LoginButton(NSRect frame) : NSView(frame), titleLabel(makeTitleLabel()) {
    setupUI();
}

void LoginButton::setupUI() {
    // The layer must exist before the corner radius is set and before updateAppearance paints its
    // background. masksToBounds stays off so the shadow, which falls outside the bounds, is not
    // clipped.
    setWantsLayer(true);
    layer()->setCornerRadius(14);
    layer()->setMasksToBounds(false);
    addSubview(titleLabel);
    NSLayoutConstraint::activateConstraints({
        titleLabel->centerXAnchor().constraintEqualToAnchor(centerXAnchor()),
        titleLabel->centerYAnchor().constraintEqualToAnchor(centerYAnchor()),
    });
    // buttonState_ starts as disabled, and setButtonState skips an unchanged state, so the first
    // look is painted directly.
    updateAppearance();
}

void LoginButton::setButtonState(ButtonState state) {
    if (state == buttonState_) return;
    buttonState_ = state;
    updateAppearance();
}

// isEnabled_ is kept apart from the state because the mouse handlers switch the state between
// pressed and normal while enabled.
void LoginButton::setEnabled(bool enabled) {
    isEnabled_ = enabled;
    setButtonState(enabled ? ButtonState::normal : ButtonState::disabled);
}

// The defaults describe the disabled look, and only normal turns the shadow off. Pressed changes
// the colours but keeps shadow true, so both disabled and pressed draw a shadow.
void LoginButton::updateAppearance() {
    const char* background = "#07573F";
    const char* title = "#009664";
    bool shadow = true;
    if (buttonState_ == ButtonState::normal) {
        background = "#01F28D";
        title = "#18232C";
        shadow = false;
    } else if (buttonState_ == ButtonState::pressed) {
        background = "#6BFFC2";
        title = "#18232C";
    }
    titleLabel->setTextColor(colorWithHex(title, 1));
    CALayer* l = layer();
    // The title colour is applied even without a layer; the background and shadow need one.
    if (!l) return;
    l->setBackgroundColor(colorWithHex(background, 1));
    if (shadow) {
        l->setShadowColor(NSColor(0.027, 0.153, 0.098, 0.4));
        l->setShadowOffset({0, -7});
        l->setShadowRadius(18);
    }
    // Opacity alone hides the shadow, so the normal look keeps the colour, offset and radius set
    // by an earlier look and just doesn't show them.
    l->setShadowOpacity(shadow ? 1 : 0);
}

bool LoginButton::inside(const NSEvent& event) const {
    // The window location is converted into this view's coordinates before the bounds test.
    return bounds().contains(convertPointFromRoot(event.locationInWindow));
}

void LoginButton::mouseDown(const NSEvent&) {
    if (!isEnabled_) return;
    setButtonState(ButtonState::pressed);
}

void LoginButton::mouseDragged(const NSEvent& event) {
    if (!isEnabled_) return;
    // Dragging out shows the normal look and dragging back in shows pressed again, so the look
    // tells whether a release would tap.
    setButtonState(inside(event) ? ButtonState::pressed : ButtonState::normal);
}

void LoginButton::mouseUp(const NSEvent& event) {
    if (!isEnabled_) return;
    setButtonState(ButtonState::normal);
    // The state is reset before onTap runs, and a release outside the bounds ends the press
    // without a tap.
    if (inside(event) && onTap) onTap();
}

}  // namespace hxapp

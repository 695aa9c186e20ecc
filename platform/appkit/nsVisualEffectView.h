#pragma once
// The translucent material behind panels. This platform has no blur behind windows: the dark
// material is a dark translucent fill, the light one a light fill.

#include "platform/appkit/nsView.h"

namespace appkit {

enum class NSVisualEffectMaterial { Dark, Light, HudWindow, Popover };
enum class NSVisualEffectState { FollowsWindowActiveState, Active, Inactive };
enum class NSVisualEffectBlendingMode { BehindWindow, WithinWindow };

class NSVisualEffectView : public NSView {
public:
    explicit NSVisualEffectView(NSRect frame = NSZeroRect) : NSView(frame) {}

    NSVisualEffectMaterial material() const { return material_; }
    void setMaterial(NSVisualEffectMaterial material);
    NSVisualEffectState state() const { return state_; }
    void setState(NSVisualEffectState state) { state_ = state; }
    NSVisualEffectBlendingMode blendingMode() const { return blendingMode_; }
    void setBlendingMode(NSVisualEffectBlendingMode mode) { blendingMode_ = mode; }

    // The fill that stands for the material.
    NSColor fillColor() const;
    void drawRect(NSRect dirtyRect) override;

private:
    NSVisualEffectMaterial material_ = NSVisualEffectMaterial::Popover;
    NSVisualEffectState state_ = NSVisualEffectState::FollowsWindowActiveState;
    NSVisualEffectBlendingMode blendingMode_ = NSVisualEffectBlendingMode::BehindWindow;
};

}  // namespace appkit

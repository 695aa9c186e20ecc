#pragma once
// The layer of a layer-backed view: what the view paints under and around its content, its
// geometry (position about an anchor point) and its keyed animations.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/appkit/caBasicAnimation.h"
#include "platform/appkit/geometry.h"
#include "platform/appkit/nsColor.h"

namespace appkit {

class NSView;

class CALayer {
public:
    explicit CALayer(NSView* view);
    ~CALayer();
    CALayer(const CALayer&) = delete;
    CALayer& operator=(const CALayer&) = delete;

    // Geometry, in the coordinates of the view's superview.
    NSRect frame() const;
    void setFrame(NSRect frame);
    NSPoint position() const { return position_; }
    void setPosition(NSPoint position);
    // A view's layer keeps its anchor at the view's origin corner; changing it keeps the position,
    // so the layer moves.
    NSPoint anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(NSPoint anchor);
    NSSize size() const { return size_; }

    std::optional<NSColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<NSColor> color);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool masks);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double width);
    NSColor borderColor() const { return borderColor_; }
    void setBorderColor(NSColor color);
    double opacity() const { return opacity_; }
    void setOpacity(double opacity);
    std::optional<NSColor> shadowColor() const { return shadowColor_; }
    void setShadowColor(std::optional<NSColor> color);
    double shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(double opacity);
    double shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(double radius);
    NSSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(NSSize offset);
    double rotationZ() const { return rotationZ_; }
    void setRotationZ(double radians);

    // Animations: a copy is added; the same key replaces the earlier one.
    void addAnimation(const CABasicAnimation& animation, const std::string& key);
    void addAnimation(const std::shared_ptr<CABasicAnimation>& animation, const std::string& key) {
        if (animation) addAnimation(*animation, key);
    }
    std::shared_ptr<const CABasicAnimation> animationForKey(const std::string& key) const;
    std::vector<std::string> animationKeys() const;
    void removeAnimationForKey(const std::string& key);
    void removeAllAnimations();

    // What is on screen now: the model values with the animations applied.
    NSPoint presentedPosition() const;
    NSRect presentedFrame() const;
    std::optional<NSColor> presentedBackgroundColor() const;
    double presentedRotationZ() const;
    double presentedOpacity() const;

    // Called by the animation tick: drops completed animations that are removed on completion and
    // shows the current values. False when nothing animates any more.
    bool tick();
    NSView* view() const { return view_; }

private:
    friend class NSView;
    void setSizeFromView(NSRect frame);
    std::optional<CAValue> animated(const std::string& keyPath, const CAValue& model) const;
    void changed(bool geometry);

    NSView* view_;
    NSPoint position_;
    NSPoint anchorPoint_;
    NSSize size_;
    std::optional<NSColor> backgroundColor_;
    double cornerRadius_ = 0;
    bool masksToBounds_ = false;
    double borderWidth_ = 0;
    NSColor borderColor_ = NSColor::blackColor();
    double opacity_ = 1;
    std::optional<NSColor> shadowColor_;
    double shadowOpacity_ = 0;
    double shadowRadius_ = 3;
    NSSize shadowOffset_{0, -3};
    double rotationZ_ = 0;
    std::vector<std::pair<std::string, std::shared_ptr<CABasicAnimation>>> animations_;
};

}  // namespace appkit

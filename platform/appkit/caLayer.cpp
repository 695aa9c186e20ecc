/*
 * Holds a view's layer model values and keyed animations, and tells the owning view through
 * changed whenever what it shows may differ, flagging geometry changes. A process-wide ticker
 * keeps raw pointers to layers with animations in flight and, while any remain, schedules itself
 * on the main queue about sixty times a second to call each layer's tick. Presented values are
 * worked out on demand from the model value and every animation on the matching key path at
 * Clock::now. The destructor takes the layer out of the ticker so a freed layer is never ticked.
 */
#include "platform/appkit/caLayer.h"

#include <algorithm>
#include <set>

#include "platform/appkit/clock.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsView.h"

namespace appkit {
namespace {

constexpr double kFrameInterval = 1.0 / 60;

// Layers with animations in flight, redrawn on every frame of the main queue.
class AnimationTicker {
public:
    // A function-local static, made on first use and shared by all layers.
    static AnimationTicker& instance() {
        static AnimationTicker ticker;
        return ticker;
    }
    void add(CALayer* layer) {
        layers_.insert(layer);
        // scheduled_ keeps at most one frame callback pending however many layers are added.
        if (!scheduled_) {
            scheduled_ = true;
            MainQueue::after(kFrameInterval, [this] { tick(); });
        }
    }
    void remove(CALayer* layer) { layers_.erase(layer); }

private:
    void tick() {
        scheduled_ = false;
        // Walks a snapshot so the set may change while layers are ticked.
        std::vector<CALayer*> current(layers_.begin(), layers_.end());
        for (CALayer* layer : current) {
            // A layer may go away while an earlier one is shown.
            if (layers_.count(layer) && !layer->tick()) layers_.erase(layer);
        }
        // Frames continue only while some layer still reports a running animation.
        if (!layers_.empty()) {
            scheduled_ = true;
            MainQueue::after(kFrameInterval, [this] { tick(); });
        }
    }
    std::set<CALayer*> layers_;
    bool scheduled_ = false;
};

bool affectsGeometry(const std::string& keyPath) {
    // rfind at position 0 is a starts-with test, so "position.x" and "position.y" count as
    // geometry.
    return keyPath.rfind("position", 0) == 0;
}

}  // namespace

CALayer::CALayer(NSView* view) : view_(view) {}

CALayer::~CALayer() {
    AnimationTicker::instance().remove(this);
}

// Example: position (50, 40), anchor (0.5, 0.5) and size 100 by 80 give origin (0, 0).
NSRect CALayer::frame() const {
    return NSRect{{position_.x - anchorPoint_.x * size_.width, position_.y - anchorPoint_.y * size_.height},
                  size_};
}

// The size is set first because the position is derived from it; this is the inverse of frame().
void CALayer::setFrame(NSRect frame) {
    size_ = frame.size;
    position_ = {frame.origin.x + anchorPoint_.x * size_.width,
                 frame.origin.y + anchorPoint_.y * size_.height};
    changed(true);
}

// The same as setFrame but without telling the view, for the view's own resizes.
void CALayer::setSizeFromView(NSRect frame) {
    size_ = frame.size;
    position_ = {frame.origin.x + anchorPoint_.x * size_.width,
                 frame.origin.y + anchorPoint_.y * size_.height};
}

void CALayer::setPosition(NSPoint position) {
    position_ = position;
    changed(true);
}

void CALayer::setAnchorPoint(NSPoint anchor) {
    anchorPoint_ = anchor;
    changed(true);
}

void CALayer::setBackgroundColor(std::optional<NSColor> color) {
    backgroundColor_ = color;
    changed(false);
}
void CALayer::setCornerRadius(double radius) {
    // Negative radii and widths become 0 and opacities are clamped to [0, 1].
    cornerRadius_ = std::max(0.0, radius);
    changed(true);
}
void CALayer::setMasksToBounds(bool masks) {
    masksToBounds_ = masks;
    changed(true);
}
void CALayer::setBorderWidth(double width) {
    borderWidth_ = std::max(0.0, width);
    changed(false);
}
void CALayer::setBorderColor(NSColor color) {
    borderColor_ = color;
    changed(false);
}
void CALayer::setOpacity(double opacity) {
    opacity_ = std::clamp(opacity, 0.0, 1.0);
    changed(false);
}
void CALayer::setShadowColor(std::optional<NSColor> color) {
    shadowColor_ = color;
    changed(false);
}
void CALayer::setShadowOpacity(double opacity) {
    shadowOpacity_ = std::clamp(opacity, 0.0, 1.0);
    changed(false);
}
void CALayer::setShadowRadius(double radius) {
    shadowRadius_ = std::max(0.0, radius);
    changed(false);
}
void CALayer::setShadowOffset(NSSize offset) {
    shadowOffset_ = offset;
    changed(false);
}
void CALayer::setRotationZ(double radians) {
    rotationZ_ = radians;
    changed(false);
}

void CALayer::addAnimation(const CABasicAnimation& animation, const std::string& key) {
    auto copy = std::make_shared<CABasicAnimation>(animation);
    // A begin time of 0 means now, so every add of the same animation starts it afresh.
    if (copy->beginTime == 0) copy->beginTime = Clock::now();
    auto it = std::find_if(animations_.begin(), animations_.end(), [&](auto& a) { return a.first == key; });
    // The replaced key is appended again, so it moves to the end and composes over the others in
    // animated.
    if (it != animations_.end()) animations_.erase(it);
    animations_.emplace_back(key, std::move(copy));
    // Adding always registers the layer; removing one key leaves it to the next tick to drop the
    // layer once nothing runs.
    AnimationTicker::instance().add(this);
    changed(true);
}

std::shared_ptr<const CABasicAnimation> CALayer::animationForKey(const std::string& key) const {
    for (const auto& [k, a] : animations_)
        if (k == key) return a;
    return nullptr;
}

std::vector<std::string> CALayer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& [k, a] : animations_) keys.push_back(k);
    return keys;
}

void CALayer::removeAnimationForKey(const std::string& key) {
    auto it = std::find_if(animations_.begin(), animations_.end(), [&](auto& a) { return a.first == key; });
    if (it == animations_.end()) return;
    animations_.erase(it);
    changed(true);
}

void CALayer::removeAllAnimations() {
    if (animations_.empty()) return;
    animations_.clear();
    AnimationTicker::instance().remove(this);
    changed(true);
}

// The last animation in the list that gives a value wins; nullopt when none applies now, so
// callers keep the model value.
std::optional<CAValue> CALayer::animated(const std::string& keyPath, const CAValue& model) const {
    std::optional<CAValue> value;
    double now = Clock::now();
    // Later animations are composed over earlier ones of the same key path.
    for (const auto& [k, a] : animations_) {
        if (a->keyPath != keyPath) continue;
        if (auto v = a->valueAt(now, model)) value = v;
    }
    return value;
}

NSPoint CALayer::presentedPosition() const {
    NSPoint p = position_;
    // Position animations must carry numbers: std::get throws std::bad_variant_access for a
    // colour.
    if (auto x = animated("position.x", p.x)) p.x = std::get<double>(*x);
    if (auto y = animated("position.y", p.y)) p.y = std::get<double>(*y);
    return p;
}

NSRect CALayer::presentedFrame() const {
    NSPoint p = presentedPosition();
    return NSRect{{p.x - anchorPoint_.x * size_.width, p.y - anchorPoint_.y * size_.height}, size_};
}

std::optional<NSColor> CALayer::presentedBackgroundColor() const {
    // An unset background animates from clear; when the animation gives no colour, the model value
    // stays.
    auto v = animated("backgroundColor", backgroundColor_.value_or(NSColor::clearColor()));
    if (v && std::holds_alternative<NSColor>(*v)) return std::get<NSColor>(*v);
    return backgroundColor_;
}

double CALayer::presentedRotationZ() const {
    auto v = animated("transform.rotation.z", rotationZ_);
    return v && std::holds_alternative<double>(*v) ? std::get<double>(*v) : rotationZ_;
}

double CALayer::presentedOpacity() const {
    auto v = animated("opacity", opacity_);
    // Clamped like setOpacity, since an animation's from and to values are never checked.
    return v && std::holds_alternative<double>(*v) ? std::clamp(std::get<double>(*v), 0.0, 1.0) : opacity_;
}

// Finished animations that are removed on completion are dropped; finished ones that stay keep
// their fill but do not count as running, so the ticker can release this layer. The geometry flag
// is taken before erasing, so a position animation's last frame still reports geometry.
bool CALayer::tick() {
    double now = Clock::now();
    bool geometry = false;
    bool running = false;
    for (auto it = animations_.begin(); it != animations_.end();) {
        const auto& a = it->second;
        geometry = geometry || affectsGeometry(a->keyPath);
        if (a->isFinished(now)) {
            if (a->removedOnCompletion) {
                it = animations_.erase(it);
                continue;
            }
        } else {
            running = true;
        }
        ++it;
    }
    // Always notifies, even when nothing runs any more, so the final state is shown.
    changed(geometry);
    return running;
}

void CALayer::changed(bool geometry) {
    // A layer without a view keeps its values without telling anyone.
    if (view_) view_->layerChanged(geometry);
}

}  // namespace appkit

/*
 * Evaluates one animation at a clock time: activeDuration turns duration and repeat count into a
 * span, isFinished compares the elapsed time with it, and valueAt returns a fill value outside the
 * span or a linear blend inside it.
 */
#include "platform/appkit/caBasicAnimation.h"

#include <cmath>
#include <limits>

namespace appkit {

std::shared_ptr<CABasicAnimation> CABasicAnimation::animationWithKeyPath(std::string keyPath) {
    auto animation = std::make_shared<CABasicAnimation>();
    animation->keyPath = std::move(keyPath);
    return animation;
}

double CABasicAnimation::activeDuration() const {
    // The largest float means endless; counts below 1, 0 included, play once. Example: duration
    // 0.5 with repeatCount 3 gives 1.5 seconds.
    if (repeatCount >= std::numeric_limits<float>::max()) return std::numeric_limits<double>::infinity();
    return duration * std::max(1.0, double(repeatCount));
}

bool CABasicAnimation::isFinished(double now) const {
    return now - beginTime >= activeDuration();
}

namespace {
// Numbers and colours blend; any other pair keeps from until f reaches 1, and valueAt passes only
// phases below 1.
CAValue interpolate(const CAValue& from, const CAValue& to, double f) {
    if (auto* a = std::get_if<double>(&from))
        if (auto* b = std::get_if<double>(&to)) return *a + (*b - *a) * f;
    if (auto* a = std::get_if<NSColor>(&from))
        if (auto* b = std::get_if<NSColor>(&to)) return a->blended(*b, f);
    return f < 1 ? from : to;  // values of different kinds jump
}
}  // namespace

std::optional<CAValue> CABasicAnimation::valueAt(double now, const CAValue& model) const {
    const CAValue from = fromValue.value_or(model);
    const CAValue to = toValue.value_or(model);
    double local = now - beginTime;
    if (local < 0) {
        if (fillMode == CAFillMode::Backwards || fillMode == CAFillMode::Both) return from;
        return std::nullopt;
    }
    if (local >= activeDuration()) {
        if (fillMode == CAFillMode::Forwards || fillMode == CAFillMode::Both) return to;
        return std::nullopt;
    }
    // A zero or negative duration shows the end value for the rest of the span.
    if (duration <= 0) return to;
    // fmod restarts each repeat: duration 0.5 at local time 0.7 gives phase 0.2 / 0.5 = 0.4.
    double phase = std::fmod(local, duration) / duration;
    return interpolate(from, to, phase);
}

}  // namespace appkit

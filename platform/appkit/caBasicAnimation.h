#pragma once
// A layer animation of one key path between two values, linear in time.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/appkit/nsColor.h"

namespace appkit {

using CAValue = std::variant<double, NSColor>;

enum class CAFillMode { Removed, Forwards, Backwards, Both };

class CABasicAnimation {
public:
    static std::shared_ptr<CABasicAnimation> animationWithKeyPath(std::string keyPath);

    std::string keyPath;
    std::optional<CAValue> fromValue;  // unset: the layer's model value
    std::optional<CAValue> toValue;
    double duration = 0.25;
    float repeatCount = 0;  // 0 plays once; the largest float repeats without end
    CAFillMode fillMode = CAFillMode::Removed;
    bool removedOnCompletion = true;
    double beginTime = 0;  // clock time; 0 means when added to a layer

    double activeDuration() const;
    bool isFinished(double now) const;
    // The value at `now`, or nothing when the animation does not apply at that time.
    std::optional<CAValue> valueAt(double now, const CAValue& model) const;
};

}  // namespace appkit

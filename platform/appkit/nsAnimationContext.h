#pragma once
// Animation groups: frame changes made through a view's animator inside a group move the view from
// its frame to the new one over the group's duration, along its timing curve, in steps of the
// interface clock; the completion runs once the last one arrived. With implicit animation allowed,
// the frames a layout pass inside the group gives to constraint-driven views move the same way.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/geometry.h"

namespace appkit {

class NSView;

// A cubic Bézier timing curve from (0, 0) to (1, 1).
class CAMediaTimingFunction {
public:
    CAMediaTimingFunction(double x1, double y1, double x2, double y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}
    static CAMediaTimingFunction linear() { return {0, 0, 1, 1}; }
    static CAMediaTimingFunction easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
    // The progress at a fraction of the time, both from 0 to 1.
    double valueAt(double time) const;

private:
    double x1_, y1_, x2_, y2_;
};

class NSAnimationContext {
public:
    double duration = 0.25;
    std::optional<CAMediaTimingFunction> timingFunction;  // unset: linear
    bool allowsImplicitAnimation = false;

    // Runs `changes` with a fresh context; the frame changes made through animators in it animate.
    static void runAnimationGroup(const std::function<void(NSAnimationContext&)>& changes,
                                  std::function<void()> completionHandler = {});
    // The group being set up now, if any.
    static NSAnimationContext* currentContext();

    // One frame change of the group.
    struct Move;

    // For layout passes: takes over a view's new frame when a group set up now animates layout, or
    // when the view is moving under such a group already (its destination changes). False when the
    // frame is the caller's to apply.
    static bool takeLayoutFrame(NSView* view, NSRect frame);

private:
    friend class NSViewAnimator;
    std::vector<Move> moves_;
};

class NSViewAnimator {
public:
    explicit NSViewAnimator(NSView* view) : view_(view) {}
    // Outside a group the frame is set at once.
    void setFrame(NSRect frame);

private:
    NSView* view_;
};

}  // namespace appkit

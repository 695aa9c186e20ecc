/*
 * Declares a timer that can only be created through scheduledTimer, whose shared pointer lets the
 * timer pass itself to the main queue; the private constructor keeps every instance shared-owned,
 * as shared_from_this requires.
 */
#pragma once
// A timer on the main queue, driven by the interface clock.

#include <cstdint>
#include <functional>
#include <memory>

namespace appkit {

class NSTimer : public std::enable_shared_from_this<NSTimer> {
public:
    using Block = std::function<void(NSTimer&)>;

    static std::shared_ptr<NSTimer> scheduledTimer(double interval, bool repeats, Block block);
    ~NSTimer();

    void invalidate();
    bool isValid() const { return valid_; }
    double timeInterval() const { return interval_; }

private:
    NSTimer(double interval, bool repeats, Block block);
    void schedule();
    void fire();

    double interval_;
    bool repeats_;
    Block block_;
    bool valid_ = true;
    // Identifier of the queued firing, or 0 when none is pending.
    std::uint64_t pending_ = 0;
};

}  // namespace appkit

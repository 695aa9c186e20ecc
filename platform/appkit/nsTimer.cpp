#include "platform/appkit/nsTimer.h"

#include <algorithm>

#include "platform/appkit/mainQueue.h"

namespace appkit {

NSTimer::NSTimer(double interval, bool repeats, Block block)
    // A repeating timer never fires faster than every 0.1 ms, as on the platform.
    : interval_(std::max(interval, 0.0001)), repeats_(repeats), block_(std::move(block)) {}

NSTimer::~NSTimer() {
    invalidate();
}

std::shared_ptr<NSTimer> NSTimer::scheduledTimer(double interval, bool repeats, Block block) {
    std::shared_ptr<NSTimer> timer(new NSTimer(interval, repeats, std::move(block)));
    timer->schedule();
    return timer;
}

void NSTimer::schedule() {
    // The queue holds the timer while it is valid, as the run loop does.
    pending_ = MainQueue::after(interval_, [self = shared_from_this()] { self->fire(); });
}

void NSTimer::fire() {
    pending_ = 0;
    if (!valid_) return;
    if (repeats_) schedule();
    auto keep = shared_from_this();
    if (block_) block_(*this);
    if (!repeats_) invalidate();
}

void NSTimer::invalidate() {
    if (!valid_) return;
    valid_ = false;
    block_ = nullptr;
    auto id = pending_;
    pending_ = 0;
    // The cancelled block may hold the last reference to this timer: nothing may follow.
    if (id) MainQueue::cancel(id);
}

}  // namespace appkit

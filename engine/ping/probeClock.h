// The probes' one clock: the engine timer's steady clock read in whole
// milliseconds, so that measured delays and time-outs move together (and in
// manual time in tests). Never the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/common/asioTimer.h"

namespace proxyPing {

inline int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(hxproxy::AsioClock::now().time_since_epoch())
        .count();
}

// Timer ticks (1/1024 s) for a span in milliseconds.
inline hxproxy::TimeType ticksOfMs(int64_t ms) {
    return hxproxy::TimeType(ms * 1024 / 1000);
}

}  // namespace proxyPing

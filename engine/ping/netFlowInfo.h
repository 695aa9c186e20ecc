// One probe record of a measurement cycle: the result of each of two lines
// (through the tunnel and direct) and when each probe left.
#pragma once

#include <cstdint>

namespace hxproxy {

struct NetFlowInfo {
    static constexpr int32_t kAwaiting = -2;
    static constexpr int32_t kLost = -1;

    int32_t localDelay = kAwaiting;   // ms; -2 awaiting a reply, -1 lost
    int32_t tunnelDelay = kAwaiting;  // ms, same coding
    int64_t localSendTime = 0;        // steady clock in ns, whole ms; 0 when not sent
    int64_t tunnelSendTime = 0;
};

}  // namespace hxproxy

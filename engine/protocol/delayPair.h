// A camouflage delay in milliseconds: `hi` 0 is the fixed delay `lo`, `hi`
// above `lo` a random delay between the two.
#pragma once

#include <cstdint>

namespace hxproxy {

struct DelayPair {
    int32_t lo = 0;
    int32_t hi = 0;

    bool operator==(const DelayPair&) const = default;
};

}  // namespace hxproxy

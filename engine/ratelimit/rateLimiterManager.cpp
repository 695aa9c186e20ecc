/*
 * Builds one game's upload and download buckets from limits in KiB per second and a byte capacity.
 * The handlers share these buckets through the getters, and `allowUpload` and `allowDownload` ask
 * them directly.
 */
#include "engine/ratelimit/rateLimiterManager.h"

#include <algorithm>
#include <cstdint>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

// For example, with capacity 20, up 30 and down 50, the capacity is below a limit, so the bucket
// uses min(30, 50) × 1024 = 30720 bytes. With up 50 and down 0 it uses 50 × 1024 = 51200 bytes.
uint64_t RateLimiterManager::effectiveCapacity(uint32_t upLimit, uint32_t downLimit, uint32_t capacity) {
    uint64_t used = capacity;
    if (capacity < upLimit || capacity < downLimit) {
        // An unlimited direction (0) must not shrink the other one's bucket to nothing;
        // 64 bits so that large limits do not wrap.
        uint64_t smaller = 0;
        if (upLimit != 0 && downLimit != 0) {
            smaller = std::min(upLimit, downLimit);
        } else {
            smaller = std::max(upLimit, downLimit);
        }
        used = smaller * 1024ull;
    }
    return used;
}

void RateLimiterManager::configure(uint32_t upLimit, uint32_t downLimit, uint32_t capacity) {
    const uint64_t used = effectiveCapacity(upLimit, downLimit, capacity);
    // A zero limit keeps any existing bucket for that direction; only `reset` removes it.
    if (upLimit != 0) {
        // The rate is converted from KiB per second to bytes per millisecond: 100 becomes 102.4.
        m_up = std::make_shared<TokenBucket>(upLimit * 1024.0 / 1000.0, used, m_clock);
    }
    if (downLimit != 0) {
        m_down = std::make_shared<TokenBucket>(downLimit * 1024.0 / 1000.0, used, m_clock);
    }
    HXLOG_DEBUG("upLimit:%u, downLimit:%u, capacity:%llu", upLimit, downLimit,
                static_cast<unsigned long long>(used));
}

void RateLimiterManager::reset() {
    m_down.reset();
    m_up.reset();
}

bool RateLimiterManager::allowUpload(uint64_t need) {
    auto bucket = m_up;
    return !bucket || bucket->tryConsume(need);
}

bool RateLimiterManager::allowDownload(uint64_t need) {
    auto bucket = m_down;
    return !bucket || bucket->tryConsume(need);
}

}  // namespace hxproxy

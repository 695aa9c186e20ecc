#pragma once

// The upload and download token buckets of one game.

#include <cstdint>
#include <memory>

#include "engine/ratelimit/tokenBucket.h"

namespace hxproxy {

class RateLimiterManager {
public:
    explicit RateLimiterManager(TokenBucket::Clock clock = TokenBucket::Clock())
        : m_clock(std::move(clock)) {}
    ~RateLimiterManager() { reset(); }

    // Limits in KiB per second (0: leave that direction as it is), capacity in bytes.
    void configure(uint32_t upLimit, uint32_t downLimit, uint32_t capacity);
    void reset();

    std::shared_ptr<TokenBucket> getUpBucket() const { return m_up; }
    std::shared_ptr<TokenBucket> getDownBucket() const { return m_down; }

    // True when the direction is unlimited or its bucket has need bytes.
    bool allowUpload(uint64_t need);
    bool allowDownload(uint64_t need);

    static uint64_t effectiveCapacity(uint32_t upLimit, uint32_t downLimit, uint32_t capacity);

private:
    TokenBucket::Clock m_clock;
    std::shared_ptr<TokenBucket> m_up;
    std::shared_ptr<TokenBucket> m_down;
};

}  // namespace hxproxy

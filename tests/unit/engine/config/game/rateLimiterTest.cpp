/*
 * Checks how the rate limiter manager sizes its buckets, leaves zero-limit directions unbucketed,
 * and refills tokens against a fake steady clock. The fake clock gives the manager a closure that
 * reads its own counter, so time moves only when a test calls advance. With that control, refill
 * can be checked in whole milliseconds and shown never to exceed capacity.
 */
#include <gtest/gtest.h>

#include "engine/ratelimit/rateLimiterManager.h"

namespace hxproxy {
namespace {

// The closure captures this, so the fake clock must outlive every bucket built from it.
class FakeSteadyClock {
public:
    TokenBucket::Clock clock() {
        return [this] { return std::chrono::steady_clock::time_point(m_now); };
    }
    void advance(std::chrono::nanoseconds d) { m_now += d; }

private:
    std::chrono::nanoseconds m_now{std::chrono::seconds(1000)};
};

// The table shows the rule: 52428800 and 4096 stay as given, 100 is raised to 384 × 1024 = 393216,
// and 0 becomes the smaller nonzero limit × 1024 (1000 × 1024 = 1024000). The last case needs
// 64-bit arithmetic.
TEST(RateLimiterManager, EffectiveCapacity) {
    struct Case {
        uint32_t up, down, capacity;
        uint64_t expected;
    } cases[] = {
        {384, 384, 52428800, 52428800},
        {384, 384, 100, 393216},
        {1000, 2000, 0, 1024000},
        {4096, 4096, 4096, 4096},
        {2048, 1024, 4096, 4096},
        {0, 500, 100, 512000},                                // an unlimited side does not zero the bucket
        {4000000000u, 4000000000u, 0, 4000000000ull * 1024},  // no 32-bit wrap
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RateLimiterManager::effectiveCapacity(c.up, c.down, c.capacity), c.expected)
            << c.up << "/" << c.down << "/" << c.capacity;
    }
}

TEST(RateLimiterManager, ZeroLimitLeavesDirectionUnlimitedAndResetReleases) {
    RateLimiterManager m;
    m.configure(0, 0, 100);
    EXPECT_FALSE(m.getUpBucket());
    EXPECT_TRUE(m.allowUpload(1u << 30));
    m.configure(10, 0, 0);
    EXPECT_TRUE(m.getUpBucket());
    EXPECT_FALSE(m.getDownBucket());
    m.reset();
    EXPECT_FALSE(m.getUpBucket());
}

TEST(TokenBucket, RefillsByWholeMilliseconds) {
    FakeSteadyClock clock;
    // 500 KiB/s is 512 bytes per millisecond.
    RateLimiterManager m(clock.clock());
    m.configure(500, 500, 0);
    auto bucket = m.getUpBucket();
    ASSERT_TRUE(bucket);
    ASSERT_TRUE(bucket->tryConsume(bucket->capacity()));
    EXPECT_FALSE(bucket->tryConsume(1500));
    clock.advance(std::chrono::microseconds(900));
    EXPECT_FALSE(bucket->tryConsume(1500));  // same millisecond adds nothing
    // The 0.9 ms and 2.1 ms together make 3 ms, giving 1536 tokens. The earlier fraction was kept:
    // 2 ms alone would give only 1024, less than 1500.
    clock.advance(std::chrono::microseconds(2100));
    EXPECT_TRUE(bucket->tryConsume(1500));  // 3 ms: 1536 bytes
    EXPECT_EQ(bucket->tokens(), 36u);
    clock.advance(std::chrono::hours(1));
    EXPECT_FALSE(bucket->tryConsume(bucket->capacity() + 1));  // never above capacity
    EXPECT_TRUE(bucket->tryConsume(bucket->capacity()));
}

}  // namespace
}  // namespace hxproxy

#pragma once

// A token bucket in bytes, refilled by elapsed whole milliseconds; shared by
// every flow of a game in one direction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace hxproxy {

class TokenBucket {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Starts full. rate is bytes per millisecond.
    TokenBucket(double rate, uint64_t capacity, Clock clock = Clock());

    // Refills, then takes need bytes when that many are there.
    bool tryConsume(uint64_t need);
    // As tryConsume, except that a need above the capacity, which could never
    // be met, passes once the bucket is full: the bucket is left empty and the
    // excess is owed, paid by the next refills before tokens grow again.
    bool admit(uint64_t need);

    double rate() const { return m_rate; }
    uint64_t capacity() const { return m_capacity; }
    uint64_t tokens() const;

private:
    std::chrono::steady_clock::time_point now() const;
    void refillLocked();

    const double m_rate;
    const uint64_t m_capacity;
    uint64_t m_tokens;
    uint64_t m_debt = 0;  // bytes let through beyond a full bucket, not yet refilled
    std::chrono::steady_clock::time_point m_last;
    Clock m_clock;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy

/*
 * A byte bucket that `refillLocked` tops up from elapsed whole milliseconds times `m_rate`, up to
 * `m_capacity`. Every call takes `m_mutex`, so flows on different loops can share one bucket.
 * `admit` can let an oversized need through by recording debt, and refills repay that debt before
 * tokens grow.
 */
#include "engine/ratelimit/tokenBucket.h"

#include <algorithm>

namespace hxproxy {

TokenBucket::TokenBucket(double rate, uint64_t capacity, Clock clock)
    : m_rate(rate), m_capacity(capacity), m_tokens(capacity), m_clock(std::move(clock)) {
    m_last = now();
}

std::chrono::steady_clock::time_point TokenBucket::now() const {
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void TokenBucket::refillLocked() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto current = now();
    const int64_t nowMs = duration_cast<milliseconds>(current.time_since_epoch()).count();
    const int64_t lastMs = duration_cast<milliseconds>(m_last.time_since_epoch()).count();
    // A clock that has not advanced adds nothing.
    if (nowMs <= lastMs) return;
    // At 0.5 bytes per millisecond, 1 ms adds 0, so `m_last` stays; after 2 ms, 1 byte is added.
    const uint64_t add = static_cast<uint64_t>(static_cast<double>(nowMs - lastMs) * m_rate);
    // Under one token's worth, keep last so short intervals add up.
    if (add == 0) return;
    m_last = current;
    // Debt is repaid first: with 300 owed and 200 added, 100 remains owed and no tokens are added.
    const uint64_t paid = std::min(add, m_debt);
    m_debt -= paid;
    const uint64_t left = add - paid;
    // Comparing the free room with `left` avoids overflowing `m_tokens + left`.
    m_tokens = (m_capacity - m_tokens <= left) ? m_capacity : m_tokens + left;
}

bool TokenBucket::tryConsume(uint64_t need) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refillLocked();
    if (m_tokens < need) return false;
    m_tokens -= need;
    return true;
}

bool TokenBucket::admit(uint64_t need) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refillLocked();
    if (m_tokens >= need) {
        m_tokens -= need;
        return true;
    }
    // A need that fits the capacity waits for tokens, and so does a bucket that is not yet full.
    // For example, with capacity 1000 and a full bucket, a need of 3000 passes, leaving 0 tokens
    // and 2000 owed.
    if (need <= m_capacity || m_tokens < m_capacity) return false;
    m_debt += need - m_tokens;
    m_tokens = 0;
    return true;
}

uint64_t TokenBucket::tokens() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tokens;
}

}  // namespace hxproxy

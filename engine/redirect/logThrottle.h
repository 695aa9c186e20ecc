// Lets a log line through at most once per interval and counts what it held
// back, so that a flood of the same failure costs one line a second.
#pragma once

#include <chrono>
#include <cstdint>

namespace hxproxy {

class LogThrottle {
public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
        : m_interval(interval) {}

    // True when the line may be written; `suppressed` then holds the number
    // of lines held back since the last one written.
    bool allow(uint64_t& suppressed) {
        const auto now = std::chrono::steady_clock::now();
        if (m_written && now - m_last < m_interval) {
            ++m_suppressed;
            return false;
        }
        m_written = true;
        m_last = now;
        suppressed = m_suppressed;
        m_suppressed = 0;
        return true;
    }

private:
    std::chrono::steady_clock::duration m_interval;
    std::chrono::steady_clock::time_point m_last{};
    uint64_t m_suppressed = 0;
    bool m_written = false;
};

}  // namespace hxproxy

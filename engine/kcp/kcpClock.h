// Millisecond clock that drives the KCP engines; injectable so that tests and
// benchmarks run them in virtual time.
#pragma once

#include <chrono>
#include <cstdint>

namespace hxproxy {

class KcpClock {
public:
    virtual ~KcpClock() = default;
    // Milliseconds reduced to 32 bits; the engines compare by 32-bit difference.
    virtual uint32_t nowMs() const = 0;
};

class SystemKcpClock final : public KcpClock {
public:
    uint32_t nowMs() const override {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return static_cast<uint32_t>(us / 1000);
    }
};

class ManualKcpClock final : public KcpClock {
public:
    explicit ManualKcpClock(uint32_t start = 0) : m_now(start) {}
    uint32_t nowMs() const override { return m_now; }
    void set(uint32_t now) { m_now = now; }
    void advance(uint32_t ms) { m_now += ms; }

private:
    uint32_t m_now;
};

}  // namespace hxproxy

// A process-wide slot is a function that a higher folder installs and a lower
// one calls, so that the lower one need not include the higher. One that
// nobody installed would otherwise do nothing without a trace: its first use
// while empty logs one error naming it.
#pragma once

#include <atomic>

namespace hxproxy {

class EmptySlotReport {
public:
    explicit constexpr EmptySlotReport(const char* name) : m_name(name) {}
    EmptySlotReport(const EmptySlotReport&) = delete;
    EmptySlotReport& operator=(const EmptySlotReport&) = delete;

    // Once per process: a slot used while empty is usually used per packet.
    void report();

private:
    const char* m_name;
    std::atomic<bool> m_reported{false};
};

}  // namespace hxproxy

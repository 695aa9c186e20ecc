// Counters of one tun device: bytes and packets read from and written to it,
// and packets dropped because the device's write queue was full.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/common/rc.h"

namespace hxproxy {

class SessionStats : public RC<thread_safe_refcount> {
public:
    using Ptr = RCPtr<SessionStats>;

    // Slots among the eight counters; the first three stay unused.
    enum Stat : unsigned {
        DEVICE_WRITE_DROPS = 3,
        DEVICE_BYTES_READ = 4,
        DEVICE_BYTES_WRITTEN = 5,
        DEVICE_PACKETS_READ = 6,
        DEVICE_PACKETS_WRITTEN = 7,
        N_STATS = 8,
    };

    // Error kinds given to error().
    enum Error : uint32_t {
        TUN_READ_ERROR = 14,
        TUN_WRITE_ERROR = 15,
        TUN_FRAMING_ERROR = 16,
    };

    void inc_stat(Stat type, uint64_t value) { m_stats[type].fetch_add(value, std::memory_order_relaxed); }
    uint64_t get_stat(Stat type) const { return m_stats[type].load(std::memory_order_relaxed); }

    virtual void error(uint32_t /*kind*/) {}

private:
    std::array<std::atomic<uint64_t>, N_STATS> m_stats{};
};

}  // namespace hxproxy

// The engine's coarse clock: seconds counted by the flow owners' one-second
// timers. Session deadlines and other coarse windows are kept in its units;
// tests raise it by hand.
#pragma once

#include <atomic>
#include <cstdint>

namespace hxproxy {

// Raised by one, atomically, by the one-second timer of whichever component
// owns the flows; read without a lock from any thread.
inline std::atomic<uint64_t> tickTockCounts{0};

}  // namespace hxproxy

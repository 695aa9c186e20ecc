// An engine loop under fuzzing is polled, never run against a clock: what is
// ready runs at once, and a wait for the kernel is a short spin on the one
// event that is due.
#pragma once

#include <sched.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>

#include "engine/common/asioTimer.h"

namespace hxfuzz {

// Runs the ready handlers and those they make ready. A poll ends on a look
// at the sockets and timers that found nothing new, so one is enough.
inline size_t settle(boost::asio::io_context& io) {
    io.restart();
    return io.poll();
}

// Until `ready()`; false when that took more than a second. The kernel's
// part (a loopback delivery, a timer's expiry) takes microseconds: `ready`
// is asked busily at first, then the core is given up in between, in case
// the kernel needs it.
template <typename Ready>
bool spinUntil(Ready ready) {
    const auto start = std::chrono::steady_clock::now();
    while (!ready()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > std::chrono::seconds(1)) return false;
        if (waited > std::chrono::microseconds(200)) sched_yield();
    }
    return true;
}

// For bytes just sent to one of the loop's sockets, on a loop settled
// before the send: the first handler that runs is the one they made ready.
inline bool settleAfterSend(boost::asio::io_context& io) {
    return spinUntil([&io] { return settle(io) != 0; });
}

// Moves the engine's manual clock and runs what came due. The loop's timer
// wake-up is still set a real tick ahead; a timer due before all others sets
// it again at once, so the due timers run without that wait.
inline void advanceClock(boost::asio::io_context& io, hxproxy::TimeType ticks) {
    hxproxy::AsioClock::advance(ticks);
    boost::asio::basic_waitable_timer<hxproxy::AsioClock, hxproxy::AsioWaitTraits> kick(io);
    kick.expires_at(hxproxy::AsioClock::time_point());
    bool kicked = false;
    kick.async_wait([&kicked](const boost::system::error_code&) { kicked = true; });
    spinUntil([&] {
        settle(io);
        return kicked;
    });
    kick.cancel();
    settle(io);
}

}  // namespace hxfuzz

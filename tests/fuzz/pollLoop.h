// An engine loop under fuzzing is polled, never run against a clock: what is
// ready runs at once, and a wait for the kernel blocks on the one event that
// is due, so that a loaded core still gives the kernel its turn.
#pragma once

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

// Runs handlers as the kernel makes them ready until `done()`; false when
// that took more than a second. A spin here would keep the core from the
// kernel's own part (a loopback delivery, a timer's expiry) under load.
template <typename Done>
bool runUntil(boost::asio::io_context& io, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_one_until(deadline);
    }
    return true;
}

// For bytes just sent to one of the loop's sockets, on a loop settled
// before the send: the first handler that runs is the one they made ready.
inline bool settleAfterSend(boost::asio::io_context& io) {
    io.restart();
    const bool ran = io.run_one_for(std::chrono::seconds(1)) != 0;
    settle(io);
    return ran;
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
    runUntil(io, [&kicked] { return kicked; });
    kick.cancel();
    settle(io);
}

}  // namespace hxfuzz

// A single-threaded engine loop driven in the engine timer's manual time:
// the test moves the clock and lets the loop run what became due.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <memory>

#include "engine/common/asioTimer.h"
#include "tests/support/ioPump.h"

namespace hxtest {

// The manual clock in microseconds, for probes that take a clock.
inline int64_t virtualMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(hxproxy::AsioClock::now().time_since_epoch())
        .count();
}

// Runs every timer due by the manual clock and what those handlers post. A
// marker timer due now leaves the timer queue in the same pass as every timer
// due before it; a poll then runs those queued behind it and what they posted.
inline void runDueTimers(boost::asio::io_context& io) {
    using Marker = boost::asio::basic_waitable_timer<hxproxy::AsioClock, hxproxy::AsioWaitTraits>;
    Marker marker(io, hxproxy::AsioClock::now());
    auto fired = std::make_shared<bool>(false);
    marker.async_wait([fired](const boost::system::error_code&) { *fired = true; });
    runIoUntil(io, [&] { return *fired; });
    io.restart();
    io.poll();
}

class VirtualLoop {
public:
    VirtualLoop() : io(boost::make_shared<boost::asio::io_context>()) { hxproxy::AsioClock::setManual(true); }
    ~VirtualLoop() {
        io->restart();
        io->poll();
        hxproxy::AsioClock::setManual(false);
    }

    // Runs every timer the clock has made due and what those handlers post,
    // then gives sockets and other threads a few real milliseconds. The
    // reactor looks at the manual clock only about once a real millisecond,
    // so a loaded machine could let a fixed span pass before it got to a due
    // timer; what is due therefore runs however long that takes.
    void settle() {
        runDueTimers(*io);
        runIoFor(*io, std::chrono::milliseconds(9));
    }

    // Moves the clock by `ticks` (1/1024 s) and runs what became due.
    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        settle();
    }
    void advanceSeconds(int seconds) { advance(int64_t(seconds) * 1024); }

    boost::shared_ptr<boost::asio::io_context> io;
};

}  // namespace hxtest

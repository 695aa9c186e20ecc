// A single-threaded engine loop driven in the engine timer's manual time:
// the test moves the clock and lets the loop run what became due.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>

#include "engine/common/asioTimer.h"
#include "tests/support/ioPump.h"

namespace hxtest {

// The manual clock in microseconds, for probes that take a clock.
inline int64_t virtualMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(hxproxy::AsioClock::now().time_since_epoch())
        .count();
}

class VirtualLoop {
public:
    VirtualLoop() : io(boost::make_shared<boost::asio::io_context>()) { hxproxy::AsioClock::setManual(true); }
    ~VirtualLoop() {
        io->restart();
        io->poll();
        hxproxy::AsioClock::setManual(false);
    }

    // Runs what is ready now (the reactor looks at the manual clock about
    // once a real millisecond).
    void settle() { runIoFor(*io, std::chrono::milliseconds(9)); }

    // Moves the clock by `ticks` (1/1024 s) and runs what became due.
    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        settle();
    }
    void advanceSeconds(int seconds) { advance(int64_t(seconds) * 1024); }

    boost::shared_ptr<boost::asio::io_context> io;
};

}  // namespace hxtest

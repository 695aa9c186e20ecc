// Runs a test's own event loop in slices on the test thread, so that the test
// can wait, bounded, for what the loop's handlers bring about.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace hxtest {

// Runs the loop for `span` of real time. A loop that ran dry keeps being run,
// since other threads (sockets, programs, engine threads) may still post to it.
inline void runIoFor(boost::asio::io_context& io, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        io.restart();
        if (io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs the loop until `done` holds or `limit` passed. `done` is asked after
// every handler, so the loop stops at the step that brought it about; `slice`
// bounds how long one wait for a handler lasts.
inline bool runIoUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds slice = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        if (io.stopped()) io.restart();
        // A loop without work returns at once; other threads may still post to it.
        if (io.run_one_for(slice) == 0 && io.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the loop for at least `span`, then on while its handlers keep running:
// what a virtual clock's advance made due finishes however slow the machine,
// where a fixed span alone may end before the loop got to it. `limit` bounds it.
inline void runIoSettled(boost::asio::io_context& io, std::chrono::milliseconds span,
                         std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    runIoFor(io, span);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        io.restart();
        if (io.run_for(std::chrono::milliseconds(10)) == 0) return;
    }
}

}  // namespace hxtest

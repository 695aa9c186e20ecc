// Runs a test's own event loop in slices on the test thread, so that the test
// can wait, bounded, for what the loop's handlers bring about.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Runs the loop until the object `watched` pointed at is gone, bounded: a
// teardown waits for what it stopped (handlers still holding it), however
// slow the machine. False when it outlived `limit`.
template <typename T>
bool runIoUntilGone(boost::asio::io_context& io, const std::weak_ptr<T>& watched,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return runIoUntil(io, [&] { return watched.expired(); }, limit);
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

// Runs the loop while it calls `send` with 0, 1, ... count-1, one every
// `interval` from now: a flow at a steady rate, which a late loop catches up
// on instead of stretching. False when `limit` passed before the last send.
inline bool runIoPaced(boost::asio::io_context& io, uint32_t count, std::chrono::microseconds interval,
                       const std::function<void(uint32_t)>& send,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (count == 0) return true;
    boost::asio::steady_timer timer(io);
    uint32_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    std::function<void()> next = [&] {
        send(sent++);
        if (sent == count) return;
        timer.expires_at(start + interval * sent);
        timer.async_wait([&](const boost::system::error_code& error) {
            if (!error) next();
        });
    };
    next();
    const bool done = runIoUntil(io, [&] { return sent == count; }, limit, std::chrono::milliseconds(2));
    // A wait still pending when the limit passed ends here, before the frame
    // its handler refers to.
    timer.cancel();
    io.restart();
    io.poll();
    return done;
}

}  // namespace hxtest

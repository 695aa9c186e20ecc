// Runs a test's own event loop in slices on the test thread, so that the test
// can wait, bounded, for what the loop's handlers bring about.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace hxtest {

inline void runIoFor(boost::asio::io_context& io, std::chrono::milliseconds span) {
    io.restart();
    io.run_for(span);
}

inline bool runIoUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds slice = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        runIoFor(io, slice);
    }
    return true;
}

}  // namespace hxtest

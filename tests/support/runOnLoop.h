// Runs work on an engine's loop from a test's thread and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>

#include "tests/support/wait.h"

namespace hxtest {

// The task borrows the caller's locals, so it is always waited for: past
// `limit` (a loaded machine runs system programs slowly) the test fails and
// still waits, bounded by the test runner's time-out. An exception thrown by
// fn is rethrown here.
inline void runOnLoop(boost::asio::io_context& io, const std::function<void()>& fn,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    auto finished = done.get_future();
    if (finished.wait_for(limit) != std::future_status::ready)
        ADD_FAILURE() << "the loop took more than " << limit.count() << " s";
    finished.get();
}

// Asks `done` on the loop's own thread every `step` until it holds or `limit`
// passed: for state that only the loop may read.
inline bool waitOnLoop(boost::asio::io_context& io, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(25)) {
    return waitFor(
        [&] {
            bool held = false;
            runOnLoop(io, [&] { held = done(); });
            return held;
        },
        limit, step);
}

}  // namespace hxtest

// Bounded waiting for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace hxtest {

// Asks `done` every `step` until it holds or `limit` has passed, and returns
// its last answer. Limits are generous (a loaded machine runs the suite); a
// wait that succeeds returns at once.
template <typename Predicate>
bool waitFor(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::microseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace hxtest

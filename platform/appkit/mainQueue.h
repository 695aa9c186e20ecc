#pragma once
// The main queue: blocks run in order on the Qt event loop of the main thread, delayed ones once the
// clock reaches their time.

#include <cstdint>
#include <functional>

namespace appkit {

class MainQueue {
public:
    using Block = std::function<void()>;

    // May be called from any thread.
    static void async(Block block);
    static std::uint64_t after(double seconds, Block block);
    static void cancel(std::uint64_t id);

    // Runs every block that is due now.
    static void drain();
    // Virtual time only: moves the clock forward, running each block at its own time.
    static void advance(double seconds);
    // Drops every pending block (between tests).
    static void reset();
};

}  // namespace appkit

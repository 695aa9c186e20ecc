// A program run inside a namespace on its own thread while the calling thread
// runs the engine's loop, so the program can talk to what the loop drives.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/ioPump.h"

namespace hxtest {

inline CommandResult runProgramWhileLooping(boost::asio::io_context& io, const std::string& ns,
                                            std::vector<std::string> argv, std::chrono::seconds limit) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    CommandResult result;
    std::atomic<bool> done{false};
    std::thread program([&] {
        result = runCommand(argv);
        done = true;
    });
    const bool finished = runIoUntil(io, [&] { return done.load(); }, limit);
    program.join();
    EXPECT_TRUE(finished) << "the program outlived its limit";
    return result;
}

}  // namespace hxtest

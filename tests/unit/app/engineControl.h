// What a test tells the helper service's stand-in engine, one datagram each
// on a Unix socket, answered with "ok" once done: "raise NAME [CODE]" has
// the engine that runs raise that status event (as a lost channel or one
// that came back would), "hold" keeps every stop from ending until
// "release" (a stop that takes its time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace hxtest {

class EngineControl {
public:
    using Raise = std::function<void(const std::string& name, std::uint32_t code)>;

    static EngineControl& instance();

    // Serves the socket at `path` on a thread of its own; false when it cannot.
    bool open(const std::string& path);

    // The running engine's events; null when none runs.
    void attach(Raise raise);
    void detach();
    // Returns once no hold stands (or after `limit`).
    void waitWhileHeld(std::chrono::milliseconds limit);

    // The test's side: sends `command` and waits for the answer; false without one.
    static bool tell(const std::string& path, const std::string& command,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    EngineControl() = default;
    void serve(int fd);
    std::string run(const std::string& command);
};

}  // namespace hxtest

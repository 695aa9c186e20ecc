// Calls a function once, 60 seconds after construction, on the engine's
// loop, unless it is stopped or destroyed first.
#pragma once

#include <functional>
#include <memory>

#include <boost/shared_ptr.hpp>

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class CallbackTimer : public std::enable_shared_from_this<CallbackTimer> {
public:
    static constexpr int64_t kDelayTicks = 61440;  // 60 s of the engine clock

    CallbackTimer(boost::shared_ptr<boost::asio::io_context> io, std::function<void()> callback);
    ~CallbackTimer();
    CallbackTimer(const CallbackTimer&) = delete;
    CallbackTimer& operator=(const CallbackTimer&) = delete;

    // Arms the timer; nothing when one exists.
    void start(boost::shared_ptr<boost::asio::io_context> io);
    void stop();

private:
    std::shared_ptr<AsioTimer> m_timer;
    // Shared with the pending wait, which holds it weakly: a stopped or
    // destroyed timer never calls back.
    std::shared_ptr<std::function<void()>> m_callback;
};

}  // namespace hxproxy

// The engine's timer: a waitable timer over AsioClock, whose ticks are 1/1024
// second, with the stopped flag its owner sets before cancelling for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

namespace hxproxy {

// Ticks since a process-wide base. Tests switch the clock to manual time and
// move it with advance(), so that timed logic runs without sleeping.
struct AsioClock {
    using rep = int64_t;
    using period = std::ratio<1, 1024>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<AsioClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;

    static void setManual(bool manual);
    static bool isManual();
    static void advance(duration by);
};

using TimeType = AsioClock::duration;

// In manual time the reactor wakes up every tick to look at the clock again.
struct AsioWaitTraits {
    static AsioClock::duration to_wait_duration(const AsioClock::duration& d);
    static AsioClock::duration to_wait_duration(const AsioClock::time_point& t);
};

class AsioTimer : public std::enable_shared_from_this<AsioTimer> {
public:
    using Handler = std::function<void()>;
    using ErrorHandler = std::function<void(const boost::system::error_code&)>;

    explicit AsioTimer(boost::asio::io_context& io);

    // One wait; the handler sees the wait's error code (aborted on cancel).
    void async_wait(TimeType ticks, ErrorHandler handler);
    // One wait; the handler runs only when the wait ended without error.
    void async_wait_times(TimeType ticks, Handler handler);
    // Runs the handler after every expiry without error and arms again, until
    // the stopped flag is set or the wait is cancelled.
    void async_cycle_wait_times(TimeType ticks, Handler handler);
    void cancel();

    void setStopped(bool stopped) { m_stopped = stopped; }
    bool isStopped() const { return m_stopped; }

private:
    void armCycle(TimeType ticks, std::shared_ptr<Handler> handler);

    std::atomic<bool> m_stopped{false};
    boost::asio::basic_waitable_timer<AsioClock, AsioWaitTraits> m_timer;
};

}  // namespace hxproxy

// The next accept of a listener whose accept failed. A lasting shortage
// (descriptors, memory) fails an accept armed at once again at once: a busy
// loop that floods the log. The retry waits a short period instead; only the
// first failure of a burst is worth a log line, and a completed accept ends
// the burst. Loop thread only. `Clock` is the owner's: the engine's runs in
// virtual time under its tests.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace hxplatform {

template <class Clock, class WaitTraits = boost::asio::wait_traits<Clock>>
class BasicAcceptRetry {
public:
    using Duration = typename Clock::duration;

    explicit BasicAcceptRetry(Duration period) : m_period(period), m_alive(m_life) {}
    ~BasicAcceptRetry() { stop(); }
    BasicAcceptRetry(const BasicAcceptRetry&) = delete;
    BasicAcceptRetry& operator=(const BasicAcceptRetry&) = delete;

    // Counts a failed accept; true when it starts a burst (log it then).
    bool failed() { return m_failures++ == 0; }
    // A completed accept; the failures of the burst it ends.
    size_t succeeded() { return std::exchange(m_failures, 0); }
    // Runs `retry` after the back-off, unless stopped meanwhile. The
    // callback should hold its owner weakly.
    void schedule(boost::asio::io_context& io, std::function<void()> retry) {
        if (!m_timer) m_timer = std::make_unique<Timer>(io);
        const uint64_t wait = ++m_wait;
        m_waiting = true;
        m_timer->expires_after(m_period);
        m_timer->async_wait(
            [this, alive = m_alive, wait, retry = std::move(retry)](const boost::system::error_code& error) {
                // A completion already queued when the wait was stopped or
                // replaced is not the current one, or this is gone.
                if (error || alive.expired() || wait != m_wait) return;
                m_waiting = false;
                retry();
            });
    }
    void stop() {
        ++m_wait;
        m_waiting = false;
        m_timer.reset();
    }
    bool isWaiting() const { return m_waiting; }
    size_t failures() const { return m_failures; }

private:
    using Timer = boost::asio::basic_waitable_timer<Clock, WaitTraits>;

    Duration m_period;
    // Made with the owner, not on the failure path, which may run short of
    // the memory and descriptors it fails for.
    std::shared_ptr<char> m_life = std::make_shared<char>();
    std::weak_ptr<char> m_alive;
    std::unique_ptr<Timer> m_timer;
    uint64_t m_wait = 0;
    size_t m_failures = 0;
    bool m_waiting = false;
};

}  // namespace hxplatform

/*
 * Supplies a clock that counts in 1/1024 second and can switch from steady real time to a count
 * moved by hand. While the clock is manual, the wait traits cap how long the reactor sleeps. A
 * timer wrapper over that clock runs single and repeating waits. Every wait captures a shared
 * pointer to the timer, so the timer must be owned by a shared_ptr and stays alive until its
 * pending handler has run.
 */
#include "engine/common/asioTimer.h"

namespace hxproxy {

namespace {

std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manualTicks{0};

int64_t realTicks() {
    static const auto base = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - base;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // Whole seconds and the rest under a second are scaled apart to keep each product small. For
    // example, 1,500,000 us gives 1*1024 + 500000*1024/1000000 = 1536 ticks.
    return (us / 1000000) * 1024 + (us % 1000000) * 1024 / 1000000;
}

}  // namespace

AsioClock::time_point AsioClock::now() noexcept {
    if (g_manual.load()) return time_point(duration(g_manualTicks.load()));
    return time_point(duration(realTicks()));
}

void AsioClock::setManual(bool manual) {
    // Manual time starts at the current real reading so that now() does not jump back. Calling
    // this again while already manual keeps the count that advance() built up.
    if (manual && !g_manual.load()) g_manualTicks = realTicks();
    g_manual = manual;
}

bool AsioClock::isManual() {
    return g_manual.load();
}

void AsioClock::advance(duration by) {
    g_manualTicks += by.count();
}

AsioClock::duration AsioWaitTraits::to_wait_duration(const AsioClock::duration& d) {
    // A 500-tick wait reaches the reactor as a 1-tick sleep, so a later advance() is seen after
    // about one tick of real time.
    if (AsioClock::isManual() && d > AsioClock::duration(1)) return AsioClock::duration(1);
    return d;
}

AsioClock::duration AsioWaitTraits::to_wait_duration(const AsioClock::time_point& t) {
    return to_wait_duration(t - AsioClock::now());
}

AsioTimer::AsioTimer(boost::asio::io_context& io) : m_timer(io) {}

void AsioTimer::async_wait(TimeType ticks, ErrorHandler handler) {
    if (m_stopped) return;
    // expires_after cancels any wait still pending on this timer, and that wait's handler runs
    // with operation_aborted.
    m_timer.expires_after(ticks);
    auto self = shared_from_this();
    m_timer.async_wait([self, handler = std::move(handler)](const boost::system::error_code& ec) {
        if (handler) handler(ec);
    });
}

void AsioTimer::async_wait_times(TimeType ticks, Handler handler) {
    async_wait(ticks, [handler = std::move(handler)](const boost::system::error_code& ec) {
        if (!ec && handler) handler();
    });
}

void AsioTimer::async_cycle_wait_times(TimeType ticks, Handler handler) {
    armCycle(ticks, std::make_shared<Handler>(std::move(handler)));
}

void AsioTimer::armCycle(TimeType ticks, std::shared_ptr<Handler> handler) {
    if (m_stopped) return;
    m_timer.expires_after(ticks);
    auto self = shared_from_this();
    m_timer.async_wait([self, ticks, handler](const boost::system::error_code& ec) {
        // A cancel or the stopped flag ends the cycle. The handler lives in one shared object, so
        // each re-arm reuses it instead of copying it.
        if (ec || self->m_stopped) return;
        if (*handler) (*handler)();
        self->armCycle(ticks, handler);
    });
}

void AsioTimer::cancel() {
    m_timer.cancel();
}

}  // namespace hxproxy

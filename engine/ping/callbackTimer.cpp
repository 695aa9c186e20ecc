/*
 * Arms one AsioTimer for kDelayTicks in the constructor. The handler reaches the function only
 * through a weak reference, so stop keeps it from running even after the wait has completed.
 */
#include "engine/ping/callbackTimer.h"

#include <utility>

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"

namespace hxproxy {

CallbackTimer::CallbackTimer(boost::shared_ptr<boost::asio::io_context> io, std::function<void()> callback)
    : m_callback(std::make_shared<std::function<void()>>(std::move(callback))) {
    start(std::move(io));
}

CallbackTimer::~CallbackTimer() {
    stop();
}

void CallbackTimer::start(boost::shared_ptr<boost::asio::io_context> io) {
    if (m_timer || !io) return;
    m_timer = std::make_shared<AsioTimer>(*io);
    if (m_timer->isStopped()) return;
    std::weak_ptr<std::function<void()>> weak = m_callback;
    m_timer->async_wait_times(TimeType(kDelayTicks), [weak] {
        auto callback = weak.lock();
        if (callback && *callback) (*callback)();
    });
}

void CallbackTimer::stop() {
    // The function is dropped before the timer is cancelled, so a handler that is already queued
    // finds nothing to call.
    m_callback.reset();
    if (!m_timer) return;
    m_timer->setStopped(true);
    m_timer->cancel();
    m_timer.reset();
}

}  // namespace hxproxy

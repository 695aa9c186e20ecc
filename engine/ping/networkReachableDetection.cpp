/*
 * Sends a UDP probe each timer cycle towards one target and tells the callback only about changes
 * of reachability: false on a failure while marked reachable, true on a success while marked
 * unreachable. Without an io_context no timer or ping proxy is created and start does nothing.
 */
#include "engine/ping/networkReachableDetection.h"

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/ping/pingProxy.h"

namespace hxproxy {

NetworkReachableDetection::NetworkReachableDetection(boost::shared_ptr<boost::asio::io_context> io,
                                                     std::function<void(bool)> callback)
    : m_callback(std::move(callback)) {
    if (!io) return;
    m_timer = std::make_shared<AsioTimer>(*io);
    m_pingProxy = std::make_shared<proxyPing::PingProxy>(
        io, [this](int id, proxyPing::PINGCALLBACKTYPE type, proxyPing::PINGTYPE kind, int) {
            return onPingCallback(id, type, kind);
        });
}

NetworkReachableDetection::~NetworkReachableDetection() {
    stop();
}

void NetworkReachableDetection::start(const std::string& address, uint16_t port, const std::string& extra) {
    if (!m_timer || m_timer->isStopped()) return;
    std::weak_ptr<NetworkReachableDetection> weak = weak_from_this();
    // The weak pointer lets the cycle stop probing once the object is released; each probe takes
    // the next sequence number as its id.
    m_timer->async_cycle_wait_times(TimeType(kCycleTicks), [weak, address, port, extra] {
        auto self = weak.lock();
        if (!self || !self->m_pingProxy) return;
        self->m_pingProxy->ping(int(self->m_nextSeq++), address, extra, proxyPing::PING_TYPE_UDP, port);
    });
}

void NetworkReachableDetection::stop() {
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    m_pingProxy.reset();
}

bool NetworkReachableDetection::onPingCallback(int32_t id, proxyPing::PINGCALLBACKTYPE type,
                                               proxyPing::PINGTYPE) {
    if (type == proxyPing::PING_CALLBACK_FAILURE && !m_unreachable.load()) {
        if (m_callback) m_callback(false);
        m_unreachable.exchange(true);
    } else if (type == proxyPing::PING_CALLBACK_SUCCESS && m_unreachable.load()) {
        if (m_callback) m_callback(true);
        m_unreachable.exchange(false);
    }
    // Every callback type, including ones that change no state, stops the UDP probe with that id.
    if (m_pingProxy) m_pingProxy->stopUdp(id);
    return true;
}

}  // namespace hxproxy

/*
 * Answers once per start whether a game server replies to ICMP echo. The pinger probes every 1500
 * ms, and its first result, answered or not, goes to the callback. The callback is then dropped,
 * so later results are ignored.
 */
#include "engine/delay/directGameConnectivity.h"

#include <boost/asio/io_context.hpp>

#include "engine/ping/icmpPinger.h"

namespace hxproxy {

DirectGameConnectivity::DirectGameConnectivity(boost::shared_ptr<boost::asio::io_context> io,
                                               const std::string& ip)
    : m_ip(ip), m_pinger(std::make_shared<IcmpPinger>(io, ip, kIntervalMs)) {}

DirectGameConnectivity::~DirectGameConnectivity() {
    if (m_pinger) m_pinger->stop();
}

void DirectGameConnectivity::start(Callback callback) {
    m_callback = std::move(callback);
    if (!m_pinger) return;
    // The pinger's handler holds a shared pointer to this object. The object must therefore be
    // owned by a shared_ptr, and it stays alive while the pinger can still call back.
    auto self = shared_from_this();
    m_pinger->start([self](int delay) { self->onPingResult(delay); });
}

void DirectGameConnectivity::onPingResult(int64_t delay) {
    if (!m_callback) return;
    // The callback is taken out before it runs, so it fires only once even if the pinger reports
    // again.
    auto callback = std::move(m_callback);
    m_callback = nullptr;
    callback(delay != -1, m_ip);
}

void DirectGameConnectivity::stop() {
    if (m_pinger) m_pinger->stop();
    // After stop, start only stores its callback, because no pinger remains to drive it.
    m_pinger.reset();
    m_callback = nullptr;
}

}  // namespace hxproxy

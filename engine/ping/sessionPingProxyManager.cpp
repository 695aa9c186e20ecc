#include "engine/ping/sessionPingProxyManager.h"

#include <utility>

#include <boost/asio/io_context.hpp>

namespace hxproxy {

SessionPingProxyManager::SessionPingProxyManager(clientSessionDelegator* delegate,
                                                 boost::shared_ptr<boost::asio::io_context> io,
                                                 uint32_t gameId, uint16_t port)
    : m_delegate(delegate), m_ioContext(std::move(io)), m_port(port), m_gameId(gameId) {}

SessionPingProxyManager::~SessionPingProxyManager() {
    stopPing();
}

void SessionPingProxyManager::start(const std::string& address, uint16_t) {
    m_address = address;
    m_running = true;
}

void SessionPingProxyManager::stopPing() {
    m_running = false;
}

void SessionPingProxyManager::stop() {
    stopPing();
    m_address.clear();
}

}  // namespace hxproxy

#include "engine/vpn/vpnControlManager.h"

#include <boost/asio/io_context.hpp>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

VpnControlManager::VpnControlManager(clientSessionDelegator* delegator,
                                     boost::shared_ptr<boost::asio::io_context> io, uint32_t mode,
                                     uint32_t gameId)
    : m_delegator(delegator), m_io(std::move(io)), m_mode(mode), m_gameId(gameId) {}

void VpnControlManager::start(std::shared_ptr<AreaNodeVO> serverNode) {
    if (!serverNode) {
        HXLOG_ERROR("vpn control manager start without a server node");
        return;
    }
    m_serverNode = std::move(serverNode);
    m_started = true;
}

}  // namespace hxproxy

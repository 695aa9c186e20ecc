#include "engine/p2pTunnel/p2pTunnelManager.h"

#include "engine/config/config_manager_agg.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

P2pTunnelManager::P2pTunnelManager(boost::shared_ptr<boost::asio::io_context> ioContext)
    : m_ioContext(std::move(ioContext)) {}

void P2pTunnelManager::initial(uint32_t gameId, std::shared_ptr<IntermediaryBase> intermediary,
                               bool startBroadcastListener) {
    m_gameId = gameId;
    m_intermediary = std::move(intermediary);
    m_startBroadcastListener = startBroadcastListener;
    auto record = Singleton<ConfigManagerAgg>::instance()->getP2pTunnelVO();
    if (!record) {
        HXLOG_ERROR("P2pTunnelManager::initial no p2p tunnel config");
        return;
    }
    m_p2pServerIp = record->m_p2pServerIp;
    m_p2pServerPort = record->m_p2pServerPort;
    m_isTurnOn = record->m_turnOn;
    m_broadcastListenPort = record->m_broadcastListenPort;
    m_p2pSendTx = static_cast<uint32_t>(record->m_sendTimes);
    m_sendTimesToPsPortal = static_cast<uint32_t>(record->m_sendTimesToPsPortal);
    m_isKeepSeq = record->m_keepSeq;
    m_psListenPortList = record->m_psListenPortList;
    m_psPortalP2pPortLow = record->m_psPortalP2pPortStart;
    m_psPortalP2pPortHigh = record->m_psPortalP2pPortEnd;
    m_useKcp = record->m_useKcp;
    m_noP2pHole = record->m_noP2pHole;
    record->m_onDynamicUpdate = [weak = weak_from_this()] {
        auto manager = weak.lock();
        if (manager) manager->isPsSideDynamicTurnOn();
        return manager != nullptr;
    };
    m_initialized = true;
}

void P2pTunnelManager::isPsSideDynamicTurnOn() {
    auto record = Singleton<ConfigManagerAgg>::instance()->getP2pTunnelVO();
    if (!record) return;
    m_isTurnOn = record->m_turnOn;
    m_p2pServerIp = record->m_p2pServerIp;
    m_p2pServerPort = record->m_p2pServerPort;
}

void P2pTunnelManager::setActiveCallback(std::function<void()> callback) {
    m_activeCallback = std::move(callback);
}

void P2pTunnelManager::deInitial() {
    m_activeCallback = nullptr;
    m_intermediary.reset();
}

}  // namespace hxproxy

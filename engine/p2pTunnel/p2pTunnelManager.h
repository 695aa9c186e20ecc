// Joins a handheld streaming device on the shared LAN to its console behind
// another member of the same P2P group.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class IntermediaryBase;

class P2pTunnelManager : public std::enable_shared_from_this<P2pTunnelManager> {
public:
    explicit P2pTunnelManager(boost::shared_ptr<boost::asio::io_context> ioContext);

    // Takes the settings of the registry's P2P tunnel record and registers
    // itself with that record for runtime updates.
    void initial(uint32_t gameId, std::shared_ptr<IntermediaryBase> intermediary,
                 bool startBroadcastListener);
    // Re-reads the record and applies a changed switch or rendezvous server.
    void isPsSideDynamicTurnOn();
    // Run after each datagram forwarded into the tunnel.
    void setActiveCallback(std::function<void()> callback);
    // Drops the callback and the intermediary given to it.
    void deInitial();

    bool isTurnOn() const { return m_isTurnOn; }
    std::string getP2pServerIp() const { return m_p2pServerIp; }
    uint16_t getP2pServerPort() const { return m_p2pServerPort; }

private:
    bool m_initialized = false;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    uint32_t m_gameId = 0;
    std::shared_ptr<IntermediaryBase> m_intermediary;
    std::string m_p2pServerIp;
    uint16_t m_p2pServerPort = 0;
    bool m_isTurnOn = true;
    uint16_t m_broadcastListenPort = 9302;
    uint32_t m_p2pSendTx = 1;
    uint32_t m_sendTimesToPsPortal = 1;
    bool m_startBroadcastListener = false;
    bool m_isKeepSeq = true;
    std::vector<uint16_t> m_psListenPortList{9303, 9297};
    uint16_t m_psPortalP2pPortLow = 10000;
    uint16_t m_psPortalP2pPortHigh = 65535;
    bool m_useKcp = false;
    bool m_noP2pHole = false;
    std::function<void()> m_activeCallback;
};

}  // namespace hxproxy

// Joins a handheld streaming device on the shared LAN to its console behind
// another member of the same P2P group: bridge listeners towards the
// handheld, the P2P client towards the members, a 22-byte head on every
// datagram between them, and a once-a-second ping of the handheld.
//
// Created shared on the engine's loop; every call runs on that loop. The
// creator calls deInitial before the loop goes away; the callbacks bound into
// its listeners, client and pinger hold it only weakly, so dropping it
// without deInitial leaks nothing.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/p2pTunnel/p2pSessionTable.h"

namespace boost::asio {
class io_context;
namespace ip {
class udp;
template <typename>
class basic_endpoint;
}  // namespace ip
}  // namespace boost::asio

class p2p_cli;

namespace hxproxy {

class AsioTimer;
class IntermediaryBase;
class IcmpPinger;
class UdpListener;

class P2pTunnelManager : public std::enable_shared_from_this<P2pTunnelManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using Endpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;
    using EndpointPtr = std::shared_ptr<Endpoint>;

    static constexpr size_t kHeadSize = 22;
    static constexpr uint8_t kHeadVersion = 1;
    // A session without traffic either way for this long is closed.
    static constexpr int64_t kSessionIdleSeconds = 181;
    static constexpr size_t kMaxSessions = 64;
    // Far-side ids whose last sequence is kept: a member inventing ids would
    // otherwise grow the filter without end. Ids idle as long as a session
    // are forgotten; when full, the one heard from longest ago goes.
    static constexpr size_t kMaxRecvSeqIds = 4 * kMaxSessions;
    static constexpr size_t kPingWindow = 30;
    static constexpr uint32_t kLostPing = 999;

    explicit P2pTunnelManager(IoContextPtr ioContext);
    ~P2pTunnelManager();
    P2pTunnelManager(const P2pTunnelManager&) = delete;
    P2pTunnelManager& operator=(const P2pTunnelManager&) = delete;

    // Takes the registry's P2P tunnel settings, starts the broadcast
    // listener when asked, starts the P2P client and registers with the
    // settings record for runtime updates. Failures are logged.
    void initial(uint32_t gameId, std::shared_ptr<IntermediaryBase> intermediary,
                 bool startBroadcastListener);
    void deInitial();
    // Run after each datagram of the handheld forwarded into the tunnel.
    void setActiveCallback(std::function<void()> callback);
    // The handheld's LAN address as another component learned it; the first
    // one wins.
    void setPsportalLanIp(const std::string& ip);
    // Re-reads the record after a runtime change: the switch, and the
    // rendezvous server when the switch comes back on.
    void isPsSideDynamicTurnOn();

    // One datagram from the tunnel, as the P2P client delivers it.
    int p2pRecvCallback(char* data, int len, unsigned short inID, void** ctx);
    int p2pRecv(BufferPtr buffer, uint16_t inID);
    // One datagram into the tunnel; inID 0 sends to every peer. -1 without a
    // client, 0 while switched off.
    int p2pSend(uint16_t inID, const BufferPtr& buffer);

    // Puts the head in front; the sequence is the next of sId.
    void wrapP2pTunnelPacketHead(const BufferPtr& buffer, uint32_t sId, uint32_t rId, uint16_t srcPort,
                                 uint16_t dstPort);
    // Takes the head off; empty when it is rejected or, with keepSeq on, the
    // datagram is a repeat.
    BufferPtr stripP2pTunnelPacketHead(BufferPtr buffer, uint32_t& sId, uint32_t& rId, uint16_t& srcPort,
                                       uint16_t& dstPort);

    // The read callback of every listener.
    void udpAccept(const std::shared_ptr<UdpListener>& listener, BufferPtr buffer, const EndpointPtr& source,
                   const EndpointPtr& local);
    std::shared_ptr<UdpListener> createUdpListener(const std::string& ip, uint16_t port);
    void onPingPsPortalResult(int delay);

    static std::string generateRandomString(size_t n);

    // For owners and tests.
    bool isInitialized() const { return m_initialized; }
    bool isTurnOn() const { return m_isTurnOn; }
    std::string getP2pServerIp() const { return m_p2pServerIp; }
    uint16_t getP2pServerPort() const { return m_p2pServerPort; }
    const std::string& getPsPortalLanIp() const { return m_psPortalLanIp; }
    const std::string& getDeviceId() const { return m_deviceId; }
    std::shared_ptr<p2p_cli> getP2pClient() const { return m_p2pClient; }
    std::shared_ptr<UdpListener> getBroadcastListener() const { return m_broadcastlistener; }
    // The session listener of a far-side id, empty when none.
    std::shared_ptr<UdpListener> getSessionListener(uint32_t farId) const;
    size_t sessionCount() const { return m_listeners.size(); }
    size_t recvSeqCount() const { return m_recvSeq.size(); }
    P2pSessionTable& sessionTable() { return m_sessionTable; }
    std::shared_ptr<IcmpPinger> getPinger() const { return m_pingPsPortal; }
    const std::string& getPingTarget() const { return m_pingTarget; }

    bool p2pSessionInitialize(const BufferPtr& buffer, uint32_t rId, uint32_t sId, uint16_t inID,
                              uint16_t srcPort, uint16_t dstPort);
    // Rebuilds the payload as an IPv4/UDP packet for the tun device.
    bool handleL4PacketFromP2pTunnel(BufferPtr buffer, uint16_t srcPort, uint32_t srcAddr, uint16_t dstPort,
                                     uint32_t dstAddr);
    // Sends the datagram sendTimesToPsPortal times; the last count.
    int64_t sendToPsPortal(const std::shared_ptr<UdpListener>& listener, const BufferPtr& buffer,
                           const EndpointPtr& destination);

private:
    struct Session {
        std::shared_ptr<UdpListener> listener;
        uint16_t port = 0;
        int64_t lastActive = 0;  // AsioClock ticks
    };
    struct RecvSeq {
        uint64_t last = 0;
        int64_t heard = 0;  // AsioClock ticks
    };

    void setPsPortalAddress(const std::string& ip);
    void startPingPsPortal(const std::string& ip);
    void stopPing();
    void acceptFromHandheld(const std::shared_ptr<UdpListener>& listener, const BufferPtr& buffer,
                            const Endpoint& source);
    bool isPsListenPort(uint16_t port) const;
    // Who the member of that id is, for the route back; empty when unknown.
    std::string memberOf(uint16_t inID) const;
    void startSessionSweep();
    void sweepSessions();
    void closeSession(uint32_t farId);
    // The filter entry of a far-side id, made room for when new.
    RecvSeq& recvSeqOf(uint32_t farId, int64_t now);
    void forgetIdleRecvSeq(int64_t now);

    bool m_initialized = false;
    IoContextPtr m_ioContext;
    uint32_t m_gameId = 0;
    std::shared_ptr<IntermediaryBase> m_intermediary;
    std::function<void()> m_activeCallback;
    std::shared_ptr<p2p_cli> m_p2pClient;
    std::string m_deviceId;
    std::string m_psPortalLanIp;
    uint32_t m_psPortalAddress = 0;  // host order; 0 while unknown
    std::shared_ptr<UdpListener> m_broadcastlistener;
    P2pSessionTable m_sessionTable;
    // Far-side session id to its session.
    std::unordered_map<uint32_t, Session> m_listeners;
    // A session listener's port to its far-side id.
    std::unordered_map<uint16_t, uint32_t> m_sessionByPort;
    std::unordered_map<uint32_t, RecvSeq> m_recvSeq;
    std::unordered_map<uint32_t, uint64_t> m_sendSeq;
    std::shared_ptr<IcmpPinger> m_pingPsPortal;
    std::string m_pingTarget;
    int32_t m_minPingDelay = 1;
    std::deque<uint32_t> m_pingDelays;
    std::shared_ptr<AsioTimer> m_sweepTimer;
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
};

}  // namespace hxproxy

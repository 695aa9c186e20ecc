/*
 * Bridges UDP traffic between a LAN handheld and P2P group members. initial reads the P2P tunnel
 * record, may open a broadcast listener from which the handheld's address is learned, and builds
 * the p2p_cli, whose receive callback feeds p2pRecv. Datagrams the handheld sends to a session
 * port get a 22-byte head (ids, a 64-bit sequence and ports) and go to one member or all. Incoming
 * datagrams are stripped and may be filtered by sequence. They then open a per-session listener,
 * are relayed to the handheld from it, or are wrapped as IPv4/UDP for the intermediary. A periodic
 * sweep closes idle sessions.
 */
#include "engine/p2pTunnel/p2pTunnelManager.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/ipChecksum.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/config/user_vo.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/p2pTunnel/p2p_cli.h"
#include "engine/p2pTunnel/udpListener.h"
#include "engine/ping/icmpPinger.h"
#include "engine/session/messagePost.h"

namespace hxproxy {

namespace {

// This is the minimum room of a receive buffer; a longer datagram gets a buffer of its own length.
constexpr uint32_t kRecvRoom = 2048;
constexpr size_t kIpv4Header = 20;
constexpr size_t kUdpHeader = 8;
// Idle limits multiply seconds by this value to compare against nowTicks differences, and the
// sweep timer waits this many ticks between runs.
constexpr int64_t kTicksPerSecond = 1024;

int64_t nowTicks() {
    return AsioClock::now().time_since_epoch().count();
}

void fillRandom(void* out, size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t got = 0;
    // Partial reads and EINTR are retried; a return of 0 just loops again.
    while (got < size) {
        const ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            // Only a kernel without getrandom gets here.
            std::random_device device("/dev/urandom");
            // The fallback fills every remaining byte, using one device() call per byte, which
            // also ends the outer loop.
            for (; got < size; ++got) bytes[got] = static_cast<unsigned char>(device());
        }
    }
}

// Writes big-endian, the byte order of the IP and UDP header fields built below.
void put16be(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

void put32be(uint8_t* at, uint32_t value) {
    put16be(at, uint16_t(value >> 16));
    put16be(at + 2, uint16_t(value));
}

}  // namespace

P2pTunnelManager::P2pTunnelManager(IoContextPtr ioContext) : m_ioContext(std::move(ioContext)) {
    // A load factor of 1 keeps each map's bucket count at least its entry count.
    m_listeners.max_load_factor(1.0f);
    m_sessionByPort.max_load_factor(1.0f);
    m_recvSeq.max_load_factor(1.0f);
    m_sendSeq.max_load_factor(1.0f);
}

P2pTunnelManager::~P2pTunnelManager() {
    // deInitial runs only when initial got all the way to its end.
    if (m_initialized) deInitial();
    HXLOG_DEBUG("P2pTunnelManager::~P2pTunnelManager");
}

void P2pTunnelManager::initial(uint32_t gameId, std::shared_ptr<IntermediaryBase> intermediary,
                               bool startBroadcastListener) {
    auto record = ConfigManagerAgg::instance()->getP2pTunnelVO();
    if (!record) {
        HXLOG_ERROR("P2pTunnelManager::initial failed, p2pTunnelVO is nullptr");
        return;
    }
    if (!m_ioContext) {
        HXLOG_ERROR("P2pTunnelManager::initial failed, ioContext is nullptr");
        return;
    }
    m_gameId = gameId;
    m_startBroadcastListener = startBroadcastListener;
    m_broadcastListenPort = record->m_broadcastListenPort;
    // Counts below 2, including zero or negative ones, become 1, so every datagram goes out at
    // least once.
    m_p2pSendTx = record->m_sendTimes < 2 ? 1u : static_cast<uint32_t>(record->m_sendTimes);
    m_isKeepSeq = record->m_keepSeq;
    m_useKcp = record->m_useKcp;
    m_noP2pHole = record->m_noP2pHole;
    m_psListenPortList = record->m_psListenPortList;
    m_psPortalP2pPortLow = record->m_psPortalP2pPortStart;
    m_psPortalP2pPortHigh = record->m_psPortalP2pPortEnd;
    m_sendTimesToPsPortal =
        record->m_sendTimesToPsPortal < 2 ? 1u : static_cast<uint32_t>(record->m_sendTimesToPsPortal);

    if (m_startBroadcastListener) {
        // If this listener cannot listen, initial stops here and m_initialized stays false.
        m_broadcastlistener = createUdpListener("0.0.0.0", m_broadcastListenPort);
        if (!m_broadcastlistener->startListen()) {
            HXLOG_ERROR(
                "P2pTunnelManager::initial start listen failed, m_broadcastlistener:%p, ip:%s, port:%d",
                static_cast<void*>(m_broadcastlistener.get()), "0.0.0.0", m_broadcastListenPort);
            m_broadcastlistener.reset();
            return;
        }
    }
    // A null intermediary keeps whatever intermediary was set before.
    if (intermediary) m_intermediary = std::move(intermediary);

    auto* registry = ConfigManagerAgg::instance();
    if (auto client = registry->getClientVO()) {
        // The device id is the serial plus the game's tunnel name, or 8 random letters and digits
        // when no client record exists.
        m_deviceId = client->getSn() + ClientConfigure::instance()->getClientConfig(m_gameId).m_tunName;
    } else {
        m_deviceId = generateRandomString(8);
    }
    auto user = registry->getUserVO();
    if (!user) {
        HXLOG_ERROR("P2pTunnelManager::initial failed, UserVo is nullptr");
        return;
    }
    const std::string userName = user->getUsername();
    if (userName.empty()) {
        HXLOG_ERROR("P2pTunnelManager::initial failed, userName is empty");
        return;
    }
    m_p2pServerIp = record->m_p2pServerIp;
    m_p2pServerPort = record->m_p2pServerPort;

    // Callbacks capture only a weak pointer, so the client and timers never keep the manager
    // alive, and a callback arriving after destruction does nothing.
    std::weak_ptr<P2pTunnelManager> weak = weak_from_this();
    try {
        boost::system::error_code error;
        const auto serverAddress = boost::asio::ip::make_address_v4(m_p2pServerIp, error);
        if (error) {
            HXLOG_ERROR("P2pTunnelManager::initial failed, bad p2p server address:%s", m_p2pServerIp.c_str());
            return;
        }
        // The client binds any local address on port 0. An exception from its construction is
        // caught below and leaves m_p2pClient empty.
        m_p2pClient = std::make_shared<p2p_cli>(
            p2p_cli::endpoint(boost::asio::ip::address_v4::any(), 0),
            p2p_cli::endpoint(serverAddress, m_p2pServerPort), *m_ioContext, userName, m_deviceId, "",
            [weak](char* data, int len, unsigned short inID, void** ctx) {
                auto self = weak.lock();
                return self ? self->p2pRecvCallback(data, len, inID, ctx) : 0;
            });
    } catch (const std::exception& e) {
        HXLOG_ERROR("P2pTunnelManager::initial failed, p2p client:%s", e.what());
        m_p2pClient.reset();
        return;
    }
    m_p2pClient->data_wait();
    m_p2pClient->data_timer();
    m_p2pClient->set_sends(static_cast<int>(m_p2pSendTx));
    if (m_noP2pHole) m_p2pClient->no_hole = 1;
    if (m_useKcp) m_p2pClient->sw = 1;
    m_isTurnOn = record->m_turnOn;
    // turn_on is the flag p2pSend checks before sending anything.
    m_p2pClient->turn_on = m_isTurnOn ? 1 : 0;

    // The record is updated on the runtime operations' thread; the switch
    // itself runs on our loop.
    record->m_onDynamicUpdate = [weak, io = m_ioContext] {
        if (weak.expired()) return false;
        boost::asio::post(*io, [weak] {
            if (auto self = weak.lock()) self->isPsSideDynamicTurnOn();
        });
        return true;
    };
    // startSessionSweep does nothing if a timer already exists.
    startSessionSweep();

    HXLOG_DEBUG(
        "m_p2pClient created %x, isTurnOn:%d, m_p2pSendTx:%d, m_isKeepSeq:%d, m_psListenPortList[0]:%d, "
        "m_psPortalP2pPortRange:%d-%d, p2pSvr:%s,port:%d",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_p2pClient.get())), m_isTurnOn ? 1 : 0,
        m_p2pSendTx, m_isKeepSeq ? 1 : 0, m_psListenPortList.empty() ? 0 : m_psListenPortList[0],
        m_psPortalP2pPortLow, m_psPortalP2pPortHigh, m_p2pServerIp.c_str(), m_p2pServerPort);
    m_initialized = true;
    HXLOG_DEBUG("P2pTunnelManager::initial completed, deviceId:%s", m_deviceId.c_str());
}

void P2pTunnelManager::deInitial() {
    // Cleared first, so no activity is reported while tearing down.
    m_activeCallback = nullptr;
    stopPing();
    if (m_sweepTimer) {
        m_sweepTimer->setStopped(true);
        m_sweepTimer->cancel();
        m_sweepTimer.reset();
    }
    if (m_broadcastlistener) {
        m_broadcastlistener->stopListen();
        m_broadcastlistener.reset();
    }
    // Each per-session listener is stopped before the maps are dropped.
    for (auto& [id, session] : m_listeners) {
        if (session.listener) session.listener->stopListen();
    }
    m_listeners.clear();
    m_sessionByPort.clear();
    if (m_p2pClient) {
        m_p2pClient->close_all();
        m_p2pClient.reset();
    }
    m_intermediary.reset();
    m_deviceId.clear();
    m_recvSeq.clear();
    m_sendSeq.clear();
    // Issued session ids stay issued, so they are not handed out again after a later initial.
    m_sessionTable.clear();
    // With the io context dropped, a later initial on this object fails its ioContext check.
    m_ioContext.reset();
    m_initialized = false;
}

void P2pTunnelManager::setActiveCallback(std::function<void()> callback) {
    m_activeCallback = std::move(callback);
}

void P2pTunnelManager::setPsportalLanIp(const std::string& ip) {
    // Only the first call takes effect; later address changes arrive through the broadcast
    // listener in udpAccept.
    if (!m_psPortalLanIp.empty()) return;
    HXLOG_DEBUG("setPsportalLanIp %s", ip.c_str());
    setPsPortalAddress(ip);
    startPingPsPortal(ip);
}

void P2pTunnelManager::setPsPortalAddress(const std::string& ip) {
    m_psPortalLanIp = ip;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(ip, error);
    // An unparsable address stores 0. That makes acceptFromHandheld drop every datagram and
    // p2pSessionInitialize refuse new sessions until a valid address arrives.
    m_psPortalAddress = error ? 0 : address.to_uint();
}

void P2pTunnelManager::isPsSideDynamicTurnOn() {
    if (!m_p2pClient) {
        HXLOG_ERROR("P2pTunnelManager turnOn changed to true, but m_p2pClient is nullptr");
        return;
    }
    auto record = ConfigManagerAgg::instance()->getP2pTunnelVO();
    // Without a record, nothing changes.
    if (!record) return;
    // Only a change of the turnOn flag is acted on; while the flag stays the same, a new server
    // address in the record is not applied.
    if (m_isTurnOn && !record->m_turnOn) {
        m_p2pClient->turn_on = 0;
        m_isTurnOn = false;
        HXLOG_DEBUG("P2pTunnelManager::isPsSideDynamicTurnOn turnOn changed to false");
    } else if (!m_isTurnOn && record->m_turnOn) {
        // The server endpoint is re-aimed only when turning back on. A bad address returns early
        // and leaves the tunnel off.
        if (record->m_p2pServerIp != m_p2pServerIp || record->m_p2pServerPort != m_p2pServerPort) {
            boost::system::error_code error;
            const auto address = boost::asio::ip::make_address_v4(record->m_p2pServerIp, error);
            if (error) {
                HXLOG_ERROR("P2pTunnelManager turnOn changed to true, bad P2P server address %s",
                            record->m_p2pServerIp.c_str());
                return;
            }
            m_p2pServerIp = record->m_p2pServerIp;
            m_p2pServerPort = record->m_p2pServerPort;
            m_p2pClient->set_remote(p2p_cli::endpoint(address, m_p2pServerPort));
            HXLOG_DEBUG("P2pTunnelManager turnOn changed to true, P2P server address changed to %s:%d",
                        m_p2pServerIp.c_str(), m_p2pServerPort);
        }
        m_p2pClient->turn_on = 1;
        m_isTurnOn = true;
        HXLOG_DEBUG("P2pTunnelManager turnOn changed to true");
    }
}

std::shared_ptr<UdpListener> P2pTunnelManager::createUdpListener(const std::string& ip, uint16_t port) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address_v4(ip, error);
    // An unparsable ip listens on every address instead of failing.
    if (error) address = boost::asio::ip::address_v4::any();
    auto endpoint = std::make_shared<Endpoint>(address, port);
    std::weak_ptr<P2pTunnelManager> weak = weak_from_this();
    // The listener is not started here; callers call startListen and check its result.
    auto listener =
        std::make_shared<UdpListener>(m_ioContext, endpoint,
                                      [weak](const std::shared_ptr<UdpListener>& from, BufferPtr buffer,
                                             const EndpointPtr& source, const EndpointPtr& local) {
                                          if (auto self = weak.lock())
                                              self->udpAccept(from, std::move(buffer), source, local);
                                      });
    HXLOG_DEBUG("P2pTunnelManager::createUdpListener started, udpListener%p, ip:%s, port:%d",
                static_cast<void*>(listener.get()), ip.c_str(), port);
    return listener;
}

std::shared_ptr<UdpListener> P2pTunnelManager::getSessionListener(uint32_t farId) const {
    auto it = m_listeners.find(farId);
    return it == m_listeners.end() ? nullptr : it->second.listener;
}

bool P2pTunnelManager::isPsListenPort(uint16_t port) const {
    // A linear search over the configured PS listen ports.
    return std::find(m_psListenPortList.begin(), m_psListenPortList.end(), port) != m_psListenPortList.end();
}

// ------------------------------------------------------------- LAN side

void P2pTunnelManager::udpAccept(const std::shared_ptr<UdpListener>& listener, BufferPtr buffer,
                                 const EndpointPtr& source, const EndpointPtr& local) {
    if (!listener || !buffer || !source || !local) {
        HXLOG_ERROR("P2pTunnelManager::udpAccept param illegal, buffer:%p, src:%p, local:%p",
                    static_cast<void*>(buffer.get()), static_cast<void*>(source.get()),
                    static_cast<void*>(local.get()));
        return;
    }
    auto self = shared_from_this();
    // A datagram on the broadcast listener, or addressed to the broadcast port, only teaches the
    // handheld's address, replacing the previous one each time. It restarts the ping when the
    // address changed, and its payload is not forwarded.
    if (listener == m_broadcastlistener || local->port() == m_broadcastListenPort) {
        setPsPortalAddress(source->address().to_string());
        HXLOG_DEBUG("P2pTunnelManager::udpAccept called, m_psPortalLanIp:%s, src:%s:%d, dst:%s:%d",
                    m_psPortalLanIp.c_str(), source->address().to_string().c_str(), source->port(),
                    local->address().to_string().c_str(), local->port());
        startPingPsPortal(m_psPortalLanIp);
        return;
    }
    try {
        // Exceptions from the session path are logged here so they do not propagate into the
        // listener's callback.
        acceptFromHandheld(listener, buffer, *source);
    } catch (const std::exception& e) {
        HXLOG_ERROR("P2pTunnelManager::udpAccept failed:%s", e.what());
    }
}

void P2pTunnelManager::acceptFromHandheld(const std::shared_ptr<UdpListener>& listener,
                                          const BufferPtr& buffer, const Endpoint& source) {
    const auto bound = listener->getListenEp();
    const uint16_t localPort = bound ? bound->port() : 0;
    // The listener's bound port identifies the session; ports not in m_sessionByPort, such as a
    // closed session's, are ignored.
    auto owner = m_sessionByPort.find(localPort);
    if (owner == m_sessionByPort.end()) {
        HXLOG_DEBUG("P2pTunnelManager::udpAccept no session on port:%d", localPort);
        return;
    }
    // Any other LAN device could otherwise reach every group member.
    if (!source.address().is_v4() || m_psPortalAddress == 0 ||
        source.address().to_v4().to_uint() != m_psPortalAddress) {
        HXLOG_DEBUG("P2pTunnelManager::udpAccept drops a datagram from %s:%d, not the handheld %s",
                    source.address().to_string().c_str(), source.port(), m_psPortalLanIp.c_str());
        return;
    }
    auto session = m_listeners.find(owner->second);
    // Only a datagram from the handheld refreshes the session's idle clock here.
    if (session != m_listeners.end()) session->second.lastActive = nowTicks();

    P2pSessionKey key;
    key.localPort = localPort;
    key.remotePort = source.port();
    key.remoteAddress = source.address().to_v4().to_uint();
    // localAddress stays 0 in these keys. So one handheld port talking to one session port always
    // maps to the same id.
    const uint32_t sId = m_sessionTable.allocSessionId(key);
    const P2pSessionKey* stored = nullptr;
    const P2pPeerRoute* route = m_sessionTable.findRoute(key, &stored);
    uint32_t rId = 0;
    uint16_t inID = 0;
    uint16_t dstPort = localPort;
    // Without a route, inID stays 0 (send to every member), rId stays 0 and dstPort is the session
    // port, so the receiving p2pRecv treats the datagram as an opening one. With a route whose
    // farId is set, the datagram carries that far id and goes to the port the far side originally
    // sent from.
    if (route) {
        inID = route->inID;
        if (!route->member.empty()) {
            // The member's id now, not the one it had when it last spoke.
            inID = m_p2pClient ? m_p2pClient->id_of(route->member) : 0;
            if (inID == 0) {
                HXLOG_DEBUG("P2pTunnelManager::udpAccept the session's member is not listed, sId:%d", sId);
                return;
            }
        }
        if (route->farId != 0) {
            rId = route->farId;
            dstPort = stored->originPort;
        }
    }
    // The head is written in front of the payload in the same buffer, then one send follows; the
    // active callback fires after it.
    wrapP2pTunnelPacketHead(buffer, sId, rId, source.port(), dstPort);
    p2pSend(inID, buffer);
    if (m_activeCallback) m_activeCallback();
}

int64_t P2pTunnelManager::sendToPsPortal(const std::shared_ptr<UdpListener>& listener,
                                         const BufferPtr& buffer, const EndpointPtr& destination) {
    // The loop repeats the send rather than retrying on error. The first send that returns
    // anything but the full size stops the loop, and its result is returned. For example, three
    // repeats of a 100-byte datagram that all succeed return 100.
    if (m_sendTimesToPsPortal < 1 || !listener) return 0;
    int64_t count = 0;
    for (uint32_t i = 0; i < m_sendTimesToPsPortal; ++i) {
        if (!buffer || !destination) return count;
        count = listener->asyncSendMsgBylistener(buffer, destination);
        if (count != static_cast<int64_t>(buffer->size())) return count;
    }
    return count;
}

// ------------------------------------------------------------- tunnel side

std::string P2pTunnelManager::memberOf(uint16_t inID) const {
    // Empty for inID 0 or without a client; the session table then records no member.
    return inID != 0 && m_p2pClient ? m_p2pClient->member_of(inID) : std::string();
}

int P2pTunnelManager::p2pSend(uint16_t inID, const BufferPtr& buffer) {
    auto self = shared_from_this();
    if (!m_p2pClient) {
        HXLOG_ERROR("P2pTunnelManager::p2pSend m_p2pClient is nullptr");
        return -1;
    }
    // With the tunnel turned off, datagrams are dropped and 0 is returned.
    if (m_p2pClient->turn_on == 0 || !buffer) return 0;
    auto* data = reinterpret_cast<char*>(buffer->data());
    const int size = static_cast<int>(buffer->size());
    // inID 0 means every listed peer, and the return value is then the number of peers tried, not
    // bytes.
    if (inID == 0) {
        // A send may drop a peer from the table; walk a copy of the ids.
        std::vector<uint16_t> peers;
        peers.reserve(m_p2pClient->resps.size());
        for (const auto& [idx, peer] : m_p2pClient->resps) {
            if (peer) peers.push_back(peer->resp.inID);
        }
        for (uint16_t peer : peers) m_p2pClient->resp_send(data, size, peer);
        return static_cast<int>(peers.size());
    }
    return m_p2pClient->resp_send(data, size, inID);
}

void P2pTunnelManager::wrapP2pTunnelPacketHead(const BufferPtr& buffer, uint32_t sId, uint32_t rId,
                                               uint16_t srcPort, uint16_t dstPort) {
    if (!buffer) {
        HXLOG_ERROR("wrapP2pTunnelPacketHead buffer is nullptr");
        return;
    }
    // The whole 64-bit counter: a far side that compares sequences would
    // drop everything once a 32-bit one wrapped.
    const uint64_t sequence = ++m_sendSeq[sId];
    // Layout: byte 0 is the head size, byte 1 the version, 2–5 sId, 6–13 sequence, 14–17 rId,
    // 18–19 source port and 20–21 destination port. Each field is copied in host byte order, so
    // both ends must share it.
    uint8_t* head = buffer->prepend_alloc(kHeadSize);
    head[0] = static_cast<uint8_t>(kHeadSize);
    head[1] = kHeadVersion;
    std::memcpy(head + 2, &sId, 4);
    std::memcpy(head + 6, &sequence, 8);
    std::memcpy(head + 14, &rId, 4);
    std::memcpy(head + 18, &srcPort, 2);
    std::memcpy(head + 20, &dstPort, 2);
}

BufferPtr P2pTunnelManager::stripP2pTunnelPacketHead(BufferPtr buffer, uint32_t& sId, uint32_t& rId,
                                                     uint16_t& srcPort, uint16_t& dstPort) {
    if (!buffer) {
        HXLOG_ERROR("stripP2pTunnelPacketHead buffer is nullptr");
        return BufferPtr();
    }
    const size_t size = buffer->size();
    const uint8_t* head = buffer->c_data();
    const size_t headSize = size > 0 ? head[0] : 0;
    // The fixed fields take all 22 bytes: a shorter head would have them
    // read past the datagram.
    if (size < kHeadSize || headSize != kHeadSize) {
        HXLOG_ERROR("stripP2pTunnelPacketHead buffer size is too small, size:%d, headSize:%d",
                    static_cast<int>(size), static_cast<int>(headSize));
        return BufferPtr();
    }
    // Heads of this version or older are accepted; only a newer version is refused.
    if (head[1] > kHeadVersion) {
        HXLOG_ERROR("stripP2pTunnelPacketHead version mismatch, expected:%d, actual:%d", kHeadVersion,
                    head[1]);
        return BufferPtr();
    }
    uint64_t sequence = 0;
    std::memcpy(&sId, head + 2, 4);
    std::memcpy(&sequence, head + 6, 8);
    std::memcpy(&rId, head + 14, 4);
    std::memcpy(&srcPort, head + 18, 2);
    std::memcpy(&dstPort, head + 20, 2);
    // With sequence keeping on, a datagram whose sequence is not above the last accepted one for
    // this sId is dropped. An opening datagram (rId 0) resets the mark first. For example, after
    // 5, another 5 is dropped, 7 passes, then 6 is dropped.
    if (m_isKeepSeq) {
        RecvSeq& entry = recvSeqOf(sId, nowTicks());
        if (rId == 0) entry.last = 0;
        if (entry.last >= sequence) return BufferPtr();
        entry.last = sequence;
    }
    // The head is consumed in place and the same buffer is returned, now starting at the payload.
    buffer->advance(kHeadSize);
    return buffer;
}

int P2pTunnelManager::p2pRecvCallback(char* data, int len, unsigned short inID, void** /*ctx*/) {
    // Runs inside the client's read handler: nothing may escape into the loop.
    try {
        if (!data || len < 0) return 0;
        // The datagram is copied into a buffer of at least kRecvRoom bytes. A len of 0 gives an
        // empty buffer, which the head check then rejects.
        BufferPtr buffer = newBuffer(std::max<uint32_t>(kRecvRoom, static_cast<uint32_t>(len)));
        std::memcpy(buffer->data(), data, size_t(len));
        buffer->set_size(size_t(len));
        p2pRecv(std::move(buffer), inID);
    } catch (const std::exception& e) {
        HXLOG_ERROR("P2pTunnelManager::p2pRecvCallback failed:%s", e.what());
    }
    // The return value is 0 whatever happened.
    return 0;
}

int P2pTunnelManager::p2pRecv(BufferPtr buffer, uint16_t inID) {
    uint32_t sId = 0;
    uint32_t rId = 0;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    buffer = stripP2pTunnelPacketHead(std::move(buffer), sId, rId, srcPort, dstPort);
    if (!buffer) return 0;
    // With rId 0, the far side holds no id of ours yet: sId is its own id, and the datagram may
    // open a session.
    if (rId == 0) {
        const bool opened = p2pSessionInitialize(buffer, 0, sId, inID, srcPort, dstPort);
        // A member could otherwise grow the filter by one entry per made-up id.
        if (m_listeners.count(sId) == 0) m_recvSeq.erase(sId);
        return opened ? 1 : 0;
    }

    // Otherwise rId is an id this table issued, and its key names the LAN conversation.
    const P2pSessionKey* found = m_sessionTable.findKey(rId);
    if (!found || found->isZero()) {
        HXLOG_ERROR("P2pTunnelManager::p2pRecv findReceiverById failed, sId:%d, rId:%d", sId, rId);
        if (m_listeners.count(sId) == 0) m_recvSeq.erase(sId);
        return 0;
    }
    const P2pSessionKey key = *found;
    // Each datagram refreshes the far id, the carrying peer and its member key, so later sends
    // follow a member whose inID changed.
    m_sessionTable.setPeer(key, sId, inID, memberOf(inID));
    // To a PS listen port, the payload goes to the device as an IPv4/UDP packet from the key's
    // local side to its remote side, not through a listener.
    if (isPsListenPort(dstPort)) {
        return handleL4PacketFromP2pTunnel(buffer, key.localPort, key.localAddress, key.remotePort,
                                           key.remoteAddress)
                   ? 1
                   : 0;
    }
    auto session = m_listeners.find(sId);
    if (session == m_listeners.end()) {
        HXLOG_ERROR("P2pTunnelManager::p2pRecv find listener failed, sId:%d, rId:%d", sId, rId);
        // A session that is already closed still returns 1, and the datagram is dropped quietly.
        return 1;
    }
    session->second.lastActive = nowTicks();
    // The datagram goes to the handheld endpoint stored in the key, sent from the session's own
    // listener port.
    auto destination =
        std::make_shared<Endpoint>(boost::asio::ip::address_v4(key.remoteAddress), key.remotePort);
    sendToPsPortal(session->second.listener, buffer, destination);
    return 1;
}

bool P2pTunnelManager::p2pSessionInitialize(const BufferPtr& buffer, uint32_t rId, uint32_t sId,
                                            uint16_t inID, uint16_t srcPort, uint16_t dstPort) {
    // Only an opening datagram (rId 0) with both ports set may open a session, and only once the
    // handheld's address is known.
    if (srcPort == 0 || rId != 0 || dstPort == 0 || m_psPortalLanIp.empty() || m_psPortalAddress == 0) {
        HXLOG_ERROR(
            "P2pTunnelManager::p2pSessionInitialize,param illegal, sId:%d, rId:%d, m_psPortalLanIp:%s", sId,
            rId, m_psPortalLanIp.c_str());
        return false;
    }
    // The far side's source must be a configured PS listen port. It is kept as originPort, so
    // replies go back to it.
    if (!isPsListenPort(srcPort)) {
        HXLOG_ERROR(
            "P2pTunnelManager::p2pSessionInitialize, srcEp port is not 9303 or 9297, sId:%d, rId:%d, srcEp "
            "port:%d",
            sId, 0, srcPort);
        return false;
    }
    auto destination = std::make_shared<Endpoint>(boost::asio::ip::address_v4(m_psPortalAddress), dstPort);
    auto existing = m_listeners.find(sId);
    // A repeated opening datagram for a known far id reuses that listener and refreshes its
    // activity.
    if (existing != m_listeners.end()) {
        existing->second.lastActive = nowTicks();
        return sendToPsPortal(existing->second.listener, buffer, destination) != 0;
    }
    // At kMaxSessions live sessions, a new far id is refused.
    if (m_listeners.size() >= kMaxSessions) {
        HXLOG_ERROR("P2pTunnelManager::p2pSessionInitialize too many sessions:%d, sId:%d refused",
                    static_cast<int>(m_listeners.size()), sId);
        return false;
    }
    // Port 0 lets the system pick a free port, which then names the session in m_sessionByPort and
    // in the key.
    auto listener = createUdpListener("0.0.0.0", 0);
    if (!listener->startListen()) {
        HXLOG_ERROR("P2pTunnelManager::p2pSessionInitialize start listen failed, listener:%p",
                    static_cast<void*>(listener.get()));
        return false;
    }
    const uint16_t port = listener->getListenEp()->port();
    P2pSessionKey key;
    key.localPort = port;
    key.remotePort = dstPort;
    key.remoteAddress = m_psPortalAddress;
    key.originPort = srcPort;
    // The route is stored before the first send, so the handheld's reply on this port finds the
    // far id at once.
    m_sessionTable.setPeer(key, sId, inID, memberOf(inID));
    m_listeners[sId] = Session{listener, port, nowTicks()};
    m_sessionByPort[port] = sId;
    const int64_t sent = sendToPsPortal(listener, buffer, destination);
    HXLOG_DEBUG(
        "P2pTunnelManager::p2pSessionInitialize create new listener, listener:%p, listener port:%d, "
        "originListenerPort:%d, sId:%d, rId:%d, srcPort:%d, dstPort:%d",
        static_cast<void*>(listener.get()), port, srcPort, sId, 0, srcPort, dstPort);
    // Returns true when the first send returned nonzero; the session stays open even when it
    // returned 0.
    return sent != 0;
}

bool P2pTunnelManager::handleL4PacketFromP2pTunnel(BufferPtr buffer, uint16_t srcPort, uint32_t srcAddr,
                                                   uint16_t dstPort, uint32_t dstAddr) {
    if (srcPort == 0 || srcAddr == 0 || dstPort == 0 || dstAddr == 0 || !buffer) {
        HXLOG_ERROR(
            "P2pTunnelManager::handleL4PacketFromP2pTunnel param illegal, srcPort:%d, srcAddr:%u, "
            "dstPort:%d, "
            "dstAddr:%u, buffer:%p",
            srcPort, srcAddr, dstPort, dstAddr, static_cast<void*>(buffer.get()));
        return false;
    }
    // For example, a 100-byte payload gives udpLength 108 and an IP total length of 128. Payloads
    // above 65507 bytes are refused because the total must fit 16 bits.
    const size_t udpLength = buffer->size() + kUdpHeader;
    if (udpLength + kIpv4Header > 0xffff) {
        HXLOG_ERROR("P2pTunnelManager::handleL4PacketFromP2pTunnel payload too large:%d",
                    static_cast<int>(buffer->size()));
        return false;
    }
    uint8_t* udp = buffer->prepend_alloc(kUdpHeader);
    put16be(udp, srcPort);
    put16be(udp + 2, dstPort);
    put16be(udp + 4, static_cast<uint16_t>(udpLength));
    put16be(udp + 6, 0);
    // The pseudo-header sum adds both addresses as 16-bit halves, protocol 17 (UDP) and the UDP
    // length. It is passed to internetChecksum with the UDP header and payload, whose checksum
    // field was zeroed first.
    const uint32_t pseudo = (srcAddr >> 16) + (srcAddr & 0xffff) + (dstAddr >> 16) + (dstAddr & 0xffff) +
                            17u + static_cast<uint32_t>(udpLength);
    uint16_t udpSum = internetChecksum(udp, udpLength, pseudo);
    if (udpSum == 0) udpSum = 0xffff;  // 0 would mean "no checksum"
    put16be(udp + 6, udpSum);

    uint8_t* ip = buffer->prepend_alloc(kIpv4Header);
    std::memset(ip, 0, kIpv4Header);
    // Version 4 with a 5-word header, TTL 255 and protocol 17. Id, flags and fragment fields stay
    // zero, and the header checksum is computed last, over the header alone.
    ip[0] = 0x45;
    put16be(ip + 2, static_cast<uint16_t>(udpLength + kIpv4Header));
    ip[8] = 255;
    ip[9] = 17;
    put32be(ip + 12, srcAddr);
    put32be(ip + 16, dstAddr);
    put16be(ip + 10, internetChecksum(ip, kIpv4Header));

    // Without an intermediary, the packet is built but dropped, and true is still returned.
    if (m_intermediary) m_intermediary->onTunMessage(TunMessageType::kPacketToDevice, buffer, m_gameId);
    return true;
}

// ------------------------------------------------------------- ping

void P2pTunnelManager::stopPing() {
    if (!m_pingPsPortal) return;
    m_pingPsPortal->stop();
    m_pingPsPortal.reset();
    m_pingTarget.clear();
}

void P2pTunnelManager::startPingPsPortal(const std::string& ip) {
    if (m_pingPsPortal) {
        // The pinger names its target only once it has resolved it.
        if (m_pingTarget == ip) return;
        HXLOG_DEBUG("P2pTunnelManager::startPingPsPortal PsPortalLanIp changed, old:%s, new:%s",
                    m_pingTarget.c_str(), ip.c_str());
        stopPing();
    }
    // After deInitial there is no io context, so pinging stays off.
    if (!m_ioContext) return;
    HXLOG_DEBUG("P2pTunnelManager::startPingPsPortal started, PsPortalLanIp:%s", ip.c_str());
    try {
        // The handheld is on the bridge: tied to the uplink, every request
        // would leave there and come back as lost.
        m_pingPsPortal = std::make_shared<IcmpPinger>(m_ioContext, ip, 1000,
                                                      ClientConfigure::instance()->m_bridgeInterface);
    } catch (const std::exception& e) {
        HXLOG_ERROR("P2pTunnelManager::startPingPsPortal failed:%s", e.what());
        return;
    }
    // The target is set only after the pinger was built, so a failed construction leaves no target
    // and the next call tries again.
    m_pingTarget = ip;
    std::weak_ptr<P2pTunnelManager> weak = weak_from_this();
    m_pingPsPortal->start([weak](int delay) {
        if (auto self = weak.lock()) self->onPingPsPortalResult(delay);
    });
}

void P2pTunnelManager::onPingPsPortalResult(int delay) {
    // A negative delay is a lost reply and counts as kLostPing. m_minPingDelay keeps the smallest
    // value seen, and the deque keeps the last kPingWindow values.
    const uint32_t value = delay >= 0 ? static_cast<uint32_t>(delay) : kLostPing;
    m_minPingDelay = std::min<int32_t>(m_minPingDelay, static_cast<int32_t>(value));
    if (m_pingDelays.size() >= kPingWindow) m_pingDelays.pop_front();
    m_pingDelays.push_back(value);
    const uint32_t minimum = static_cast<uint32_t>(m_minPingDelay);
    // Fluctuant when any value in the window is more than 30 above the minimum. With minimum 10
    // and window {12, 45}, 45 − 10 = 35 gives true. The subtraction cannot wrap, since the minimum
    // never exceeds a window value.
    const bool fluctuant = std::any_of(m_pingDelays.begin(), m_pingDelays.end(),
                                       [minimum](uint32_t e) { return e - minimum > 30u; });
    const std::string text = "{\"PsPortalPing\":{\"PsPortalPing\":" + std::to_string(value) +
                             ",\"Fluctuant\":" + (fluctuant ? "true" : "false") + "}}";
    EventUpLoad::instance()->uploadMessage(0, "PSPORTAL_PING", text);
}

// ------------------------------------------------------------- sessions

void P2pTunnelManager::startSessionSweep() {
    // There is only ever one timer, and without an io context there is no sweep.
    if (m_sweepTimer || !m_ioContext) return;
    m_sweepTimer = std::make_shared<AsioTimer>(*m_ioContext);
    std::weak_ptr<P2pTunnelManager> weak = weak_from_this();
    // Fires every kTicksPerSecond ticks until deInitial stops and cancels the timer.
    m_sweepTimer->async_cycle_wait_times(TimeType(kTicksPerSecond), [weak] {
        if (auto self = weak.lock()) self->sweepSessions();
    });
}

P2pTunnelManager::RecvSeq& P2pTunnelManager::recvSeqOf(uint32_t farId, int64_t now) {
    auto found = m_recvSeq.find(farId);
    if (found == m_recvSeq.end()) {
        // When the map is full, the entry with the lowest rank is evicted, ranked by (has a
        // listener, last heard). Any id without a session goes before any id with one, and among
        // equals the least recently heard goes first.
        if (m_recvSeq.size() >= kMaxRecvSeqIds) {
            // A session's id outlives the ids nothing listens for.
            auto rank = [this](const auto& entry) {
                return std::make_pair(m_listeners.count(entry.first) != 0, entry.second.heard);
            };
            m_recvSeq.erase(std::min_element(m_recvSeq.begin(), m_recvSeq.end(),
                                             [&](const auto& a, const auto& b) { return rank(a) < rank(b); }));
        }
        found = m_recvSeq.emplace(farId, RecvSeq{}).first;
    }
    // Every lookup, including one whose datagram is then dropped as a replay, marks the id as
    // heard now.
    found->second.heard = now;
    return found->second;
}

void P2pTunnelManager::forgetIdleRecvSeq(int64_t now) {
    // Entries of live sessions are kept however long they stay silent; other entries go after
    // kSessionIdleSeconds without traffic.
    std::erase_if(m_recvSeq, [&](const auto& entry) {
        return m_listeners.count(entry.first) == 0 &&
               now - entry.second.heard >= kSessionIdleSeconds * kTicksPerSecond;
    });
}

void P2pTunnelManager::sweepSessions() {
    const int64_t now = nowTicks();
    forgetIdleRecvSeq(now);
    if (m_listeners.empty()) return;
    // Ids are gathered first because closeSession erases from m_listeners, which would break this
    // loop's iteration.
    std::vector<uint32_t> idle;
    for (const auto& [id, session] : m_listeners) {
        if (now - session.lastActive >= kSessionIdleSeconds * kTicksPerSecond) idle.push_back(id);
    }
    for (uint32_t id : idle) closeSession(id);
}

void P2pTunnelManager::closeSession(uint32_t farId) {
    auto it = m_listeners.find(farId);
    if (it == m_listeners.end()) return;
    // The session is moved out before the erase, so its port and listener stay usable below.
    Session session = std::move(it->second);
    m_listeners.erase(it);
    m_sessionByPort.erase(session.port);
    // Its replay mark goes too, so a later session with this far id starts with no mark.
    m_recvSeq.erase(farId);
    std::vector<uint32_t> ownIds;
    // Drops every id and route whose key uses the session's port, then the send counters of those
    // ids. The ids stay issued and are never reused.
    m_sessionTable.eraseLocalPort(session.port, ownIds);
    for (uint32_t id : ownIds) m_sendSeq.erase(id);
    if (session.listener) session.listener->stopListen();
    HXLOG_DEBUG("P2pTunnelManager session closed, sId:%u, port:%d", farId, session.port);
}

std::string P2pTunnelManager::generateRandomString(size_t n) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr unsigned kLetters = sizeof(kAlphabet) - 1;
    // 248 = 4 * 62: bytes above it are drawn again, so every letter is as likely.
    constexpr unsigned kLimit = 256 / kLetters * kLetters;
    std::string out;
    out.reserve(n);
    unsigned char pool[64];
    while (out.size() < n) {
        // Draws 64 bytes at a time; when a pool yields too few usable bytes, another pool is
        // drawn.
        fillRandom(pool, sizeof(pool));
        for (unsigned char b : pool) {
            if (b >= kLimit) continue;
            // For example, byte 70 gives index 8, the digit '8', while byte 250 is skipped.
            out.push_back(kAlphabet[b % kLetters]);
            if (out.size() == n) break;
        }
    }
    return out;
}

}  // namespace hxproxy

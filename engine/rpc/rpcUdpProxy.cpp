/*
 * Relays one local UDP peer of the RPC socket. recvMsg parses each datagram's RPC header and picks
 * a divert tag, from checkDns for port 53 or from checkIp, with the latter cached per address in
 * m_routes. It then strips the header and hands the payload to carry, which uses the tag's live
 * session or has createSession build one through the manager, wiring the new RpcUdp's replies to
 * sendMsg. A connect action makes later datagrams header-less, reusing m_announced; a DNS connect
 * instead caches its header until the first bare query. sendMsg writes replies on the shared
 * socket, and sessionAging sweeps sessions and reports idleness.
 */
#include "engine/rpc/rpcUdpProxy.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "engine/common/tickTock.h"
#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "engine/rpc/rpcTags.h"
#include "engine/rpc/rpcUdp.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

using rpctag::kBlockTag;
using rpctag::kDnsPort;
using rpctag::kTunnelTag;

// Address is in host order; the endpoint carries the tunnel tag.
std::shared_ptr<EndPointAdapter> udpEndpoint(uint32_t address, uint16_t port) {
    return std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(address), port,
                                             EndPointAdapter::kProtocolUdp, kTunnelTag, false, false);
}

}  // namespace

// The deadline starts kIdleTicks ahead: with the counter at 500 it is 620, and sessionAging
// reports idle once the counter passes 620 with no traffic either way.
RpcUdpProxy::RpcUdpProxy(std::shared_ptr<RpcManager> manager, IoContextPtr io, std::shared_ptr<Socket> socket,
                         UdpEndpoint peer)
    : m_peer(std::move(peer)),
      m_deadline(tickTockCounts.load() + kIdleTicks),
      m_socket(std::move(socket)),
      m_ioContext(std::move(io)),
      m_manager(std::move(manager)) {}

// clear closes each session before the map drops them.
RpcUdpProxy::~RpcUdpProxy() {
    HXLOG_DEBUG("release rpc udp proxy:%s:%d", m_peer.address().to_string().c_str(), m_peer.port());
    m_socket.reset();
    m_cachedDnsHeader.reset();
    clear();
    m_sessions.clear();
}

std::shared_ptr<Session> RpcUdpProxy::findSession(const std::string& tag) const {
    auto found = m_sessions.find(tag);
    return found == m_sessions.end() ? nullptr : found->second;
}

void RpcUdpProxy::recvMsg(const BufferPtr& buffer) {
    if (!buffer) return;
    // Every datagram pushes the deadline, even one that is later dropped.
    m_deadline.store(tickTockCounts.load() + kIdleTicks);
    if (m_headerless) {
        // The first bare datagram after a DNS connect is the query itself, checked with the cached
        // header's game id.
        if (m_cachedDnsHeader) {
            uint32_t gameId = readLe32(m_cachedDnsHeader->c_data() + RpcHeader::kGameIdOffset);
            const std::string tag =
                m_manager ? m_manager->checkDns(buffer->data(), static_cast<uint32_t>(buffer->size()),
                                                kDnsPort, gameId)
                          : std::string(kBlockTag);
            // A blocked query leaves the header cached, so the next query is checked again.
            if (tag == kBlockTag) return;
            // Whatever gameId holds after the check is stored back, so the session and m_announced
            // both use it.
            writeLe32(m_cachedDnsHeader->data() + RpcHeader::kGameIdOffset, gameId);
            m_outTag = tag;
            // Must run while m_cachedDnsHeader is set: it supplies the flow's address and port,
            // and its presence keeps createSession from sending.
            createSessionByCacheHeader(buffer);
            // Later bare datagrams reuse this header through carry.
            RpcHeader::parse(m_cachedDnsHeader->c_data(), m_cachedDnsHeader->size(), m_announced);
            m_cachedDnsHeader.reset();
            // createSessionByCacheHeader sent nothing.
            if (std::shared_ptr<Session> session = findSession(m_outTag))
                session->sendUdpToOutput(buffer, nullptr);
            return;
        }
        carry(buffer, nullptr, m_announced);
        return;
    }
    RpcHeader header;
    if (!RpcHeader::parse(buffer->c_data(), buffer->size(), header)) {
        HXLOG_DEBUG("rpc udp datagram of %u bytes from port %d has no header, dropped",
                    static_cast<unsigned>(buffer->size()), m_peer.port());
        return;
    }
    // A DNS connect carries no query: the whole buffer is kept and no session is made until a bare
    // query arrives.
    if (header.port == kDnsPort && header.action == RpcHeader::kConnect) {
        m_cachedDnsHeader = buffer;
        m_headerless = true;
        return;
    }
    std::string tag = kTunnelTag;
    uint32_t gameId = header.gameId;
    if (header.port == kDnsPort) {
        tag = m_manager ? m_manager->checkDns(buffer->data() + RpcHeader::kSize,
                                              static_cast<uint32_t>(buffer->size() - RpcHeader::kSize),
                                              kDnsPort, gameId)
                        : std::string(kBlockTag);
        if (tag == kBlockTag) return;
    } else {
        // Routes are keyed by address alone, so every port of a cached address skips the manager
        // and keeps the header's game id.
        auto route = m_routes.find(header.address);
        if (route != m_routes.end()) {
            tag = route->second;
        } else {
            if (!m_manager) return;
            // The check gets an any:0 source, not the peer's address.
            auto source =
                std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::any(), 0,
                                                  EndPointAdapter::kProtocolUdp, kTunnelTag, false, false);
            tag = m_manager->checkIp(source, udpEndpoint(header.address, header.port), gameId,
                                     header.isGame != 0);
            if (tag == kBlockTag) return;
            // Past kMaxRoutes the answer is used but not stored, so that address is checked on
            // every datagram.
            if (m_routes.size() < kMaxRoutes) m_routes[header.address] = tag;
        }
    }
    // A check that fell back to the default game names it for the flow.
    header.gameId = gameId;
    // The connect datagram itself still carries a payload; only later ones come bare.
    if (header.action == RpcHeader::kConnect) {
        m_headerless = true;
        m_announced = header;
    }
    m_outTag = tag;
    // DNS goes to loopback port 53 whatever address the header names.
    auto destination = header.port == kDnsPort ? udpEndpoint(0x7f000001, kDnsPort)
                                               : udpEndpoint(header.address, header.port);
    // The header is stripped before carrying, so sessions see only the payload.
    buffer->advance(RpcHeader::kSize);
    carry(buffer, destination, header);
}

void RpcUdpProxy::carry(const BufferPtr& payload, const std::shared_ptr<EndPointAdapter>& destination,
                        const RpcHeader& flow) {
    std::shared_ptr<Session> session = findSession(m_outTag);
    if (session && !session->isClosed()) {
        session->sendUdpToOutput(payload, destination);
        return;
    }
    // No flow under the tag yet, or it ended (refused, failed to send, swept)
    // while the peer still sends for it: a stopped one would swallow the
    // datagrams until the sweep.
    createSession(payload, flow.address, flow.port, flow.gameId, flow.isGame);
}

void RpcUdpProxy::createSessionByCacheHeader(const BufferPtr& buffer) {
    RpcHeader header;
    // Nothing happens without a cached header that parses.
    if (!m_cachedDnsHeader ||
        !RpcHeader::parse(m_cachedDnsHeader->c_data(), m_cachedDnsHeader->size(), header))
        return;
    createSession(buffer, header.address, header.port, header.gameId, header.isGame);
}

void RpcUdpProxy::createSession(const BufferPtr& payload, uint32_t address, uint16_t port, uint32_t gameId,
                                uint8_t isGame) {
    if (!m_manager) return;
    auto destination = std::make_shared<UdpEndpoint>(boost::asio::ip::address_v4(address), port);
    auto source = std::make_shared<UdpEndpoint>(m_peer);
    RpcManager::RpcUdpFlow flow =
        m_manager->asioUdpBindCallBack(payload, destination, source, gameId, m_headerless, isGame);
    // A half-made pair is discarded, closing whichever output exists.
    if (!flow.output || !flow.input) {
        HXLOG_ERROR("[rpc udp]: udp seesion pair get failed ! game_id:%d", gameId);
        if (flow.output) flow.output->close();
        return;
    }
    auto input = std::dynamic_pointer_cast<RpcUdp>(flow.input);
    if (!input) {
        HXLOG_ERROR("[rpc udp]: transporter get or seesion get failed ! game_id:%d", gameId);
        flow.output->close();
        return;
    }
    auto session = std::make_shared<Session>(m_ioContext, flow.input, flow.output);
    input->setOutTag(m_outTag);
    input->setSession(session);
    flow.output->setSession(session);
    // Header-less flows get replies without a reply header, because RpcUdp::send skips it when
    // connected.
    input->setConnected(m_headerless);
    // A weak capture keeps the input's callback from holding the relay; replies after it is gone
    // are dropped.
    std::weak_ptr<RpcUdpProxy> weak = weak_from_this();
    input->setSendMsgCallBack([weak](const BufferPtr& reply) {
        if (auto self = weak.lock()) self->sendMsg(reply);
    });
    std::shared_ptr<Session>& slot = m_sessions[m_outTag];
    // Another session under the same tag is closed and released before being overwritten.
    if (slot && slot != session) {
        // Replaced: its transports are closed, not left behind.
        slot->close();
        slot->release();
    }
    slot = session;
    if (flow.deepCheck) session->setDispatcher(flow.deepCheck);
    // When a DNS header is cached, recvMsg sends the query itself after clearing it.
    if (!m_cachedDnsHeader) session->sendUdpToOutput(payload, udpEndpoint(address, port));
}

void RpcUdpProxy::sendMsg(const BufferPtr& buffer) {
    // Replies keep the peer alive too, so the deadline moves before any check.
    m_deadline.store(tickTockCounts.load() + kIdleTicks);
    if (!buffer) return;
    if (!m_socket) {
        HXLOG_ERROR("rpc udp socket is nullptr");
        return;
    }
    boost::system::error_code error;
    // send_to with an error_code reports failure instead of throwing.
    const size_t sent =
        m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), m_peer, 0, error);
    if (error) {
        // Any send error stops every session of this peer.
        releaseSessions();
        HXLOG_ERROR("send rpc udp msg failed, message:%s", error.message().c_str());
        return;
    }
    // A short send is only logged.
    if (sent != buffer->size())
        HXLOG_ERROR("rpc send all msg failed, send size:%d, buffer size:%d", static_cast<int>(sent),
                    static_cast<int>(buffer->size()));
}

void RpcUdpProxy::releaseSessions() {
    // A copy: stopping may reach back here through a reply.
    auto sessions = m_sessions;
    for (auto& [tag, session] : sessions) {
        if (!session) continue;
        try {
            // A bad_weak_ptr ends the loop, leaving the remaining sessions unstopped.
            session->stop();
        } catch (const std::bad_weak_ptr&) {
            HXLOG_ERROR("udp session is not exist.");
            break;
        }
    }
}

// Sessions are closed but stay in the map until the sweep; routes are dropped, so every address is
// checked again.
void RpcUdpProxy::clear() {
    auto sessions = m_sessions;
    for (auto& [tag, session] : sessions) {
        if (session) session->close();
    }
    m_routes.clear();
}

// Two passes keep the map unchanged while it is iterated.
bool RpcUdpProxy::sessionAging() {
    const uint64_t now = tickTockCounts.load();
    std::vector<std::string> finished;
    for (auto& [tag, session] : m_sessions) {
        if (!session) {
            finished.push_back(tag);
            continue;
        }
        // A timed-out session still open is only stopped here; a later sweep erases it once it
        // reports closed.
        if (!session->isTimeout(now)) continue;
        if (session->isClosed()) {
            finished.push_back(tag);
        } else {
            session->stop();
        }
    }
    for (const std::string& tag : finished) {
        auto found = m_sessions.find(tag);
        if (found == m_sessions.end()) continue;
        std::shared_ptr<Session> session = std::move(found->second);
        m_sessions.erase(found);
        if (!session) continue;
        session->printStats();
        session->release();
    }
    // True once neither direction has moved the deadline past the current tick.
    return m_deadline.load() < now;
}

}  // namespace hxproxy

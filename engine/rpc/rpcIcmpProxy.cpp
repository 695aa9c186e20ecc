/*
 * Relays one local ICMP peer of the RPC UDP socket. recvMsg refreshes the idle deadline and
 * forwards each datagram, header removed, into the existing session. Without a session, it builds
 * one from the header through the manager's callback, which yields the output and the RpcIcmp
 * input. Replies return through the input's callback to sendMsg, which writes them to the peer on
 * the shared socket. sessionAging, run on each manager tick, releases a timed-out closed session
 * or stops a live one. It reports the relay expired once kIdleTicks pass without a datagram.
 */
#include "engine/rpc/rpcIcmpProxy.h"

#include <boost/asio/ip/address_v4.hpp>

#include <utility>

#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/log/nuvixLog.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcIcmp.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

RpcIcmpProxy::RpcIcmpProxy(IoContextPtr io, std::shared_ptr<Socket> socket, UdpEndpoint peer,
                           SessionPairCallback callback)
    : m_peer(std::move(peer)),
      m_deadline(tickTockCounts.load() + kIdleTicks),
      m_socket(std::move(socket)),
      m_ioContext(std::move(io)),
      m_callback(std::move(callback)) {}

RpcIcmpProxy::~RpcIcmpProxy() {
    HXLOG_DEBUG("release rpc icmp proxy:%s:%d", m_peer.address().to_string().c_str(), m_peer.port());
    clear();
}

void RpcIcmpProxy::recvMsg(const BufferPtr& buffer) {
    if (!buffer) return;
    // Every datagram, even one dropped next, keeps the relay alive for kIdleTicks more ticks.
    m_deadline.store(tickTockCounts.load() + kIdleTicks);
    if (buffer->size() < RpcHeader::kSize) {
        HXLOG_DEBUG("rpc icmp datagram of %u bytes from port %d has no header, dropped",
                    static_cast<unsigned>(buffer->size()), m_peer.port());
        return;
    }
    // The flag set with a null m_session means the first ICMP datagram made no session. Later
    // datagrams are then discarded, and sessionAging expires the relay at the next tick.
    if (m_sessionCreated) {
        if (!m_session || !m_session->isClosed()) {
            buffer->advance(RpcHeader::kSize);
            if (m_session) m_session->sendUdpToOutput(buffer, nullptr);
            return;
        }
        // Stopped, the flow would swallow the echoes until the sweep: this
        // datagram's header makes it again.
        clear();
    }
    // Only an action-4 datagram marks the flow as made. Any other action still goes through header
    // parsing and session creation.
    if (readLe32(buffer->c_data() + RpcHeader::kActionOffset) == RpcHeader::kIcmp) m_sessionCreated = true;
    createSessionByRpcHeader(buffer);
}

void RpcIcmpProxy::createSessionByRpcHeader(const BufferPtr& buffer) {
    RpcHeader header;
    if (!RpcHeader::parse(buffer->c_data(), buffer->size(), header)) return;
    // A header game id of 0 falls back to the configured game.
    const uint32_t gameId = header.gameId != 0 ? header.gameId : ClientConfigure::instance()->m_gameId;
    if (!m_callback) return;
    auto destination =
        std::make_shared<UdpEndpoint>(boost::asio::ip::address_v4(header.address), header.port);
    auto source = std::make_shared<UdpEndpoint>(m_peer);
    // The callback gets the datagram with its header still in place; the header is stepped over
    // only after a session exists.
    SessionPair pair = m_callback(buffer, destination, source, gameId, header.isGame);
    if (!pair.first || !pair.second) {
        HXLOG_ERROR("[rpc icmp]: session pair get failed ! game_id:%d", header.gameId);
        // An output without an input is closed here, since no session will own it.
        if (pair.first) pair.first->close();
        return;
    }
    // The input must be the ICMP transport, because only it takes the reply callback set below.
    auto input = std::dynamic_pointer_cast<RpcIcmp>(pair.second);
    if (!input) {
        HXLOG_ERROR("[rpc icmp]: transporter get or seesion get failed ! game_id:%d", header.gameId);
        pair.first->close();
        return;
    }
    auto session = std::make_shared<Session>(m_ioContext, pair.second, pair.first);
    input->setSession(session);
    pair.first->setSession(session);
    std::weak_ptr<RpcIcmpProxy> weak = weak_from_this();
    // Captures the relay weakly, so a reply arriving after the relay is gone is dropped instead of
    // keeping the relay alive.
    input->setSendMsgCallBack([weak](const BufferPtr& reply) {
        if (auto self = weak.lock()) self->sendMsg(reply);
    });
    m_session = session;
    m_gameId = gameId;
    buffer->advance(RpcHeader::kSize);
    // The first datagram becomes the first echo request of the new flow.
    session->sendUdpToOutput(buffer, nullptr);
}

void RpcIcmpProxy::sendMsg(const BufferPtr& buffer) {
    if (!buffer) return;
    if (!m_socket) {
        HXLOG_ERROR("rpc icmp socket is nullptr");
        return;
    }
    boost::system::error_code error;
    // A synchronous send on the non-blocking socket. A reply that cannot go at once is logged, not
    // retried.
    const size_t sent =
        m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), m_peer, 0, error);
    if (error) {
        HXLOG_ERROR("send rpc icmp msg failed, message:%s", error.message().c_str());
        return;
    }
    if (sent != buffer->size())
        HXLOG_ERROR("rpc send all msg failed, send size:%d, buffer size:%d", static_cast<int>(sent),
                    static_cast<int>(buffer->size()));
}

void RpcIcmpProxy::stopFlow() {
    if (m_session) m_session->stop();
}

void RpcIcmpProxy::clear() {
    // m_session is moved out before close and release, so it is already empty while they run and a
    // second clear finds nothing.
    std::shared_ptr<Session> session = std::move(m_session);
    if (!session) return;
    session->close();
    session->release();
}

bool RpcIcmpProxy::sessionAging() {
    // No session means the relay is expired at once: its first datagram made none, or clear
    // already ran.
    if (!m_session) return true;
    const uint64_t now = tickTockCounts.load();
    // A timed-out session that is still open is only stopped here; it is released on a later tick,
    // once closed.
    if (m_session->isTimeout(now)) {
        if (m_session->isClosed()) {
            std::shared_ptr<Session> session = std::move(m_session);
            session->printStats();
            session->release();
        } else {
            m_session->stop();
        }
    }
    // True once m_deadline lies behind the tick counter, meaning no datagram came for kIdleTicks
    // ticks; the manager then erases the relay.
    return m_deadline.load() < now;
}

}  // namespace hxproxy

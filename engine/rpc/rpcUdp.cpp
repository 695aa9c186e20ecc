/*
 * Carries datagrams between the session and the relay for one RPC UDP flow. Inbound datagrams
 * reach the session's output through uploadUdpMessage, and those the output refuses are queued in
 * m_pending and retried in order by flushRecvDataCache, which onOutputConnected also calls.
 * Replies pass through send, which shows port-53 payloads to the DNS callback and then either
 * forwards them untouched on a connected flow or puts a reply header in front naming the sender.
 * After shutdown marks the transport closed and drops the queue, both directions return 0.
 */
#include "engine/rpc/rpcUdp.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcTags.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

using rpctag::kDnsPort;

// Host-order IPv4 address of the endpoint, or 0 for an IPv6 endpoint.
uint32_t ipv4Of(const boost::asio::ip::udp::endpoint& endpoint) {
    const auto& address = endpoint.address();
    return address.is_v4() ? address.to_v4().to_uint() : 0;
}

}  // namespace

BufferPtr prependRpcReplyHeader(const BufferPtr& buffer, uint16_t port, uint32_t address, uint32_t gameId) {
    RpcHeader header;
    header.kind = 0;
    header.action = RpcHeader::kReply;
    header.port = port;
    header.address = address;
    header.gameId = gameId;
    header.isGame = 0;
    BufferPtr out = buffer;
    // With enough head room the header is written in place and the same buffer comes back;
    // otherwise the header and a copy of the payload go into a new buffer, and the caller's buffer
    // is not touched.
    if (buffer->headroom() < RpcHeader::kSize) {
        // Rare (outputs read into frame buffers): a copy behind head room.
        out = newBuffer(static_cast<uint32_t>(buffer->size()));
        out->write(buffer->c_data(), buffer->size());
    }
    header.write(out->prepend_alloc(RpcHeader::kSize));
    return out;
}

RpcUdp::RpcUdp(std::shared_ptr<UdpEndpoint> destination, DnsCallback dnsCallback)
    : InputTransportBase("tunnel"),
      m_destination(std::move(destination)),
      m_dnsCallback(std::move(dnsCallback)) {}

RpcUdp::~RpcUdp() {
    markClosed();
}

size_t RpcUdp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) {
    if (isClosed()) {
        HXLOG_ERROR("send message rpc udp failed, rpc udp is close");
        return 0;
    }
    if (!buffer) {
        HXLOG_ERROR("rpc udp buffer is nullptr");
        return 0;
    }
    const size_t payload = buffer->size();
    // The DNS callback sees the bare payload before any header is added, even when no send
    // callback is set.
    if (m_destination && m_destination->port() == kDnsPort && m_dnsCallback)
        m_dnsCallback(buffer->data(), static_cast<uint32_t>(payload));
    if (!m_sendCallback) return 0;
    // Connected flows are header-less, so the reply goes out exactly as the session produced it.
    if (m_connected) {
        m_sendCallback(buffer);
        return payload;
    }
    uint16_t port = m_destination ? m_destination->port() : 0;
    uint32_t address = m_destination ? ipv4Of(*m_destination) : 0;
    if (peer && peer->sa.sa_family == kBsdAfInet) {
        const uint16_t senderPort = ntohs(peer->in.sin_port);
        if (senderPort != kDnsPort) {
            uint32_t raw = 0;
            // sin_addr is in network order; ntohl gives the same host order that ipv4Of produces.
            std::memcpy(&raw, peer->in.sin_addr, 4);
            port = senderPort;
            address = ntohl(raw);
        }
    }
    BufferPtr reply = prependRpcReplyHeader(buffer, port, address, kReplyGameId);
    m_sendCallback(reply);
    // The buffer is the output's: its content is left as it came.
    if (reply == buffer) buffer->advance(RpcHeader::kSize);
    // The count is the payload only, without the header.
    return payload;
}

size_t RpcUdp::uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    std::shared_ptr<Session> session = lockSession();
    if (isClosed() || !session || !buffer) {
        HXLOG_DEBUG("rpc up load udp message failed, share session is released");
        return 0;
    }
    // Once anything is queued, new datagrams join the tail (dropped beyond 64) so order holds, and
    // 0 is returned even if the flush delivers them.
    if (!m_pending.empty()) {
        // Behind the older ones, never ahead.
        if (m_pending.size() < kMaxPendingDatagrams) m_pending.emplace_back(buffer, remote);
        flushRecvDataCache();
        return 0;
    }
    const size_t taken = session->sendToOutput(buffer, remote);
    // A refusal (0 taken) starts the queue unless the refusal closed the transport.
    if (taken == 0 && !isClosed()) m_pending.emplace_back(buffer, remote);
    return taken;
}

void RpcUdp::flushRecvDataCache() {
    if (m_pending.empty()) return;
    std::shared_ptr<Session> session = lockSession();
    if (!session || isClosed()) return;
    while (!m_pending.empty()) {
        // Held for the call: the session may end the flow while it sends.
        auto front = m_pending.front();
        // Stops at the first refusal, so the head is retried first next time.
        if (session->sendToOutput(front.first, front.second) == 0) break;
        // A shutdown during the send clears the queue, and popping an empty deque would be
        // undefined.
        if (m_pending.empty()) break;
        m_pending.pop_front();
    }
}

void RpcUdp::shutdown() {
    markClosed();
    m_pending.clear();
}

}  // namespace hxproxy

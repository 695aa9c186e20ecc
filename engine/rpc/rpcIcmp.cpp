/*
 * Carries one ICMP echo flow between a session and the RPC UDP peer. send wraps each reply the
 * session delivers in the reply header naming the echo destination, then hands it to the callback
 * the relay set. uploadUdpMessage passes the peer's echo requests into the session and queues up
 * to kMaxPendingDatagrams when the session takes nothing. flushRecvDataCache drains that queue in
 * order once the output connects.
 */
#include "engine/rpc/rpcIcmp.h"

#include "engine/log/nuvixLog.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/session/session.h"

namespace hxproxy {

RpcIcmp::RpcIcmp(std::shared_ptr<UdpEndpoint> destination)
    : InputTransportBase("tunnel"), m_destination(std::move(destination)) {}

RpcIcmp::~RpcIcmp() {
    markClosed();
}

size_t RpcIcmp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    if (isClosed()) {
        HXLOG_ERROR("send message rpc udp failed, rpc udp is close");
        return 0;
    }
    if (!buffer) {
        HXLOG_ERROR("rpc udp buffer is nullptr");
        return 0;
    }
    // Without a callback the reply has nowhere to go and counts as not sent.
    if (!m_sendCallback) return 0;
    const size_t payload = buffer->size();
    const uint16_t port = m_destination ? m_destination->port() : 0;
    const uint32_t address =
        m_destination && m_destination->address().is_v4() ? m_destination->address().to_v4().to_uint() : 0;
    BufferPtr reply = prependRpcReplyHeader(buffer, port, address, 0);
    m_sendCallback(reply);
    // When the header was written in front of the caller's own buffer, it is stepped over again so
    // the caller keeps seeing its payload. The returned count excludes the 16 header bytes.
    if (reply == buffer) buffer->advance(RpcHeader::kSize);
    return payload;
}

size_t RpcIcmp::uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) {
    if (isClosed()) {
        HXLOG_ERROR("ignore rpc receive udp message,udp client is closed");
        return 0;
    }
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("rpc up load udp message failed, share session is released");
        return 0;
    }
    if (!buffer) return 0;
    // Once anything waits, new datagrams queue behind it to keep their order. The sixth and later
    // are dropped, and a queued datagram reports 0 taken.
    if (!m_pending.empty()) {
        if (m_pending.size() >= kMaxPendingDatagrams) return 0;
        m_pending.push_back(buffer);
        flushRecvDataCache();
        return 0;
    }
    const size_t taken = session->sendToOutput(buffer, nullptr);
    // A datagram the session refused is kept for the next flush, unless the transport closed in
    // the meantime.
    if (taken == 0 && !isClosed()) m_pending.push_back(buffer);
    return taken;
}

void RpcIcmp::flushRecvDataCache() {
    if (m_pending.empty()) return;
    std::shared_ptr<Session> session = lockSession();
    if (!session || isClosed()) return;
    while (!m_pending.empty()) {
        BufferPtr front = m_pending.front();
        if (session->sendToOutput(front, nullptr) == 0) break;
        // The queue is checked again before popping, because the send may have emptied it.
        if (m_pending.empty()) break;
        m_pending.pop_front();
    }
}

void RpcIcmp::shutdown() {
    markClosed();
    m_pending.clear();
}

}  // namespace hxproxy

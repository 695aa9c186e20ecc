/*
 * Forms the input side of a ping session. Replies from the output arrive through send and go to
 * the callback with the line tag. Probes go out through uploadUdpMessage, and whatever the output
 * does not accept is queued. onOutputConnected flushes that queue in order, and shutdown marks the
 * line closed and drops its timer.
 */
#include "engine/ping/sessionPingProxy.h"

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace proxyPing {

SessionPingProxy::SessionPingProxy(boost::shared_ptr<boost::asio::io_context> io, std::string tag,
                                   ReplyCallback callback)
    : InputTransportBase(std::string()),
      m_ioContext(std::move(io)),
      m_tag(std::move(tag)),
      m_callback(std::move(callback)) {}

SessionPingProxy::~SessionPingProxy() = default;

size_t SessionPingProxy::send(const hxproxy::BufferPtr& buffer,
                              const std::shared_ptr<hxproxy::sockaddr_union>&) {
    // Always reports 0 bytes, whether or not the callback ran.
    if (buffer && buffer->size() > 0 && m_callback) m_callback(buffer, m_tag);
    return 0;
}

size_t SessionPingProxy::uploadUdpMessage(const hxproxy::BufferPtr& buffer,
                                          const std::shared_ptr<hxproxy::EndPointAdapter>& remote) {
    if (isClosed()) {
        HXLOG_DEBUG("ignore ping proxy receive udp message,udp client is closed");
        return 0;
    }
    auto session = lockSession();
    if (!session) {
        HXLOG_ERROR("ping proxy up load udp message failed, share session is released");
        return 0;
    }
    if (m_pending.empty()) {
        const size_t sent = session->sendToOutput(buffer, remote);
        // A zero return means nothing was taken, so the whole datagram waits for onOutputConnected
        // or the next upload.
        if (sent == 0) m_pending.emplace_back(buffer, remote);
        return sent;
    }
    // Older datagrams leave first, so the far side sees them in order.
    m_pending.emplace_back(buffer, remote);
    size_t counted = 0;
    size_t last = 0;
    // Example: queue A(10), B(10) and the new C(10). A sends 10 and is counted; B takes 4 and is
    // advanced by 4; the loop breaks, A is erased and 4 is returned.
    for (auto& [pendingBuffer, endpoint] : m_pending) {
        last = session->sendToOutput(pendingBuffer, endpoint);
        if (last >= pendingBuffer->size()) {
            ++counted;
            continue;
        }
        // Advancing keeps only the unsent tail, so a retry does not resend the first bytes.
        if (last > 0) pendingBuffer->advance(last);
        // When even the oldest datagram is not fully sent, nothing is erased and the new datagram
        // stays queued behind it.
        if (counted == 0) return last;
        break;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(counted));
    return last;
}

void SessionPingProxy::shutdown() {
    markClosed();
    if (!m_timer) return;
    m_timer->setStopped(true);
    m_timer->cancel();
    m_timer.reset();
}

void SessionPingProxy::onOutputConnected() {
    auto session = lockSession();
    if (!session) return;
    size_t handed = 0;
    for (auto& [buffer, endpoint] : m_pending) {
        // Stops at the first datagram the output refuses entirely, so later ones keep their order
        // behind it.
        if (session->sendToOutput(buffer, endpoint) == 0) break;
        ++handed;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(handed));
}

}  // namespace proxyPing

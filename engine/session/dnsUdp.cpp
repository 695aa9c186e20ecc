/*
 * Carries DNS queries out through the owning session and hands the answers back through a
 * callback. A query goes straight to sendToOutput while the cache is empty. A query the output
 * takes nothing of, or one that arrives while others are waiting, is queued in m_sendCache up to
 * kMaxCachedMessages. onOutputConnected and later uploads drain the queue in order; the
 * socket-style methods do nothing.
 */
#include "engine/session/dnsUdp.h"

#include <utility>

#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace hxproxy {

DnsUdp::DnsUdp(IoContextPtr io, const ReplyCallback& callback)
    : InputTransportBase("tunnel"), m_io(std::move(io)), m_callback(callback) {}

DnsUdp::~DnsUdp() = default;

size_t DnsUdp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    HXLOG_DEBUG("dns udp client has been receive a packet from tunnel server, length:%d",
                buffer ? static_cast<int>(buffer->size()) : 0);
    // A null or empty answer, or a missing callback, is dropped; the return value is 0 in every
    // case.
    if (!buffer || buffer->empty() || !m_callback) return 0;
    m_callback(buffer);
    return 0;
}

size_t DnsUdp::uploadTcpMessage(const BufferPtr&) {
    return 0;
}

size_t DnsUdp::uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    if (isClosed()) {
        HXLOG_ERROR("ignore dns receive udp message,udp client is closed");
        return 0;
    }
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("dns udp message failed, shared session is released");
        return 0;
    }
    if (!buffer) return 0;
    // With nothing queued the query is sent at once; a count of 0 means the output took nothing,
    // and the query becomes the first cached entry.
    if (m_sendCache.empty()) {
        const size_t sent = session->sendToOutput(buffer, remote);
        if (sent == 0) m_sendCache.push_back({buffer, remote});
        return sent;
    }
    // An output that never connects must not gather queries without end.
    if (m_sendCache.size() >= kMaxCachedMessages) {
        HXLOG_WARN("dns udp send cache holds %d queries, query of %d bytes dropped",
                   static_cast<int>(m_sendCache.size()), static_cast<int>(buffer->size()));
        return 0;
    }
    // The new query goes behind the older entries so that order is kept, then the whole queue is
    // retried. For example, with two entries where the first is fully taken, the return value is
    // the count of the second send.
    m_sendCache.push_back({buffer, remote});
    return flushCache(*session);
}

size_t DnsUdp::flushCache(Session& session) {
    size_t sent = 0;
    size_t done = 0;
    try {
        for (CachedMessage& entry : m_sendCache) {
            sent = session.sendToOutput(entry.buffer, entry.remote);
            // Fully taken entries are counted and removed after the loop. The first entry taken
            // only in part stops the pass, so later queries cannot overtake it.
            if (sent == entry.buffer->size()) {
                ++done;
                continue;
            }
            // Consumes the part taken; more than the message is buffer_overflow.
            entry.buffer->advance(sent);
            break;
        }
    } catch (...) {
        // Entries already sent are removed before the exception is rethrown, so a later flush does
        // not send them a second time.
        m_sendCache.erase(m_sendCache.begin(), m_sendCache.begin() + static_cast<std::ptrdiff_t>(done));
        throw;
    }
    m_sendCache.erase(m_sendCache.begin(), m_sendCache.begin() + static_cast<std::ptrdiff_t>(done));
    return sent;
}

void DnsUdp::onOutputConnected() {
    std::shared_ptr<Session> session = lockSession();
    if (!session || m_sendCache.empty()) return;
    HXLOG_DEBUG("DnsUdp is flushing recv buffer cache %d", static_cast<int>(m_sendCache.size()));
    size_t done = 0;
    for (const CachedMessage& entry : m_sendCache) {
        // Only a zero count stops this drain; any nonzero count marks the entry as sent and
        // removes it.
        if (session->sendToOutput(entry.buffer, entry.remote) == 0) break;
        ++done;
    }
    m_sendCache.erase(m_sendCache.begin(), m_sendCache.begin() + static_cast<std::ptrdiff_t>(done));
}

void DnsUdp::shutdown() {}

int DnsUdp::getNativeHandle() {
    return -1;
}

void DnsUdp::close() {
    shutdown();
}

void DnsUdp::cancel() {}

std::string DnsUdp::getName() {
    return std::string();
}

void DnsUdp::onOutputSent(size_t, const BufferPtr&) {}

}  // namespace hxproxy

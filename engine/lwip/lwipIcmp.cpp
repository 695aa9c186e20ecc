#include "engine/lwip/lwipIcmp.h"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/raw.h"
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/session/session.h"

namespace hxproxy {

LwipIcmp::LwipIcmp(struct raw_pcb* pcb, std::string name, boost::shared_ptr<boost::asio::io_context> io)
    : InputTransportBase(std::move(name)), m_pcb(pcb), m_io(std::move(io)) {
    if (m_pcb) raw_recv(m_pcb, &LwipIcmp::recvCallback, this);
}

LwipIcmp::~LwipIcmp() {
    if (m_pcb && isListed()) {
        raw_recv(m_pcb, nullptr, nullptr);
        raw_remove(m_pcb);
    }
    m_pcb = nullptr;
    m_cache.clear();
}

bool LwipIcmp::isListed() const {
    // The manager's teardown removes every pcb left in lwIP; a transport
    // that outlives it must not remove its pcb a second time.
    for (struct raw_pcb* pcb = raw_pcbs; pcb; pcb = pcb->next) {
        if (pcb == m_pcb) return pcb->recv_arg == this;
    }
    return false;
}

uint8_t LwipIcmp::recvCallback(void* arg, struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr*) {
    auto* transport = static_cast<LwipIcmp*>(arg);
    std::shared_ptr<LwipIcmp> self = transport ? transport->weak_from_this().lock() : nullptr;
    if (!self) {
        HXLOG_ERROR("udp receive callback client is null");
        if (p) pbuf_free(p);
        return 2;
    }
    const uint8_t eaten = self->onRecv(pcb, p);
    // lwIP still moves this pcb in its list after the callback: a transport
    // whose session let go of it meanwhile is destroyed on the next turn.
    if (self.use_count() == 1 && self->m_io) {
        boost::shared_ptr<boost::asio::io_context> io = self->m_io;
        boost::asio::post(*io, [hold = std::move(self)] {});
    }
    return eaten;
}

uint8_t LwipIcmp::onRecv(struct raw_pcb* pcb, struct pbuf* p) {
    if (!p) return 1;
    if (pcb != m_pcb) {
        HXLOG_ERROR("icmp receive message but pcb block not equal");
        pbuf_free(p);
        return 2;
    }
    BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
    if (!buffer) {
        HXLOG_ERROR("lwip icmp receive message failed contruct buffer failed");
    } else {
        uploadTcpMessage(buffer);
    }
    pbuf_free(p);
    return 1;
}

size_t LwipIcmp::uploadTcpMessage(const BufferPtr& buffer) {
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("lwip up load icmp message failed, share binder is released");
        return 0;
    }
    if (!buffer) return 0;
    if (m_cache.empty()) {
        const size_t sent = session->sendToOutput(buffer, nullptr);
        if (sent == 0) m_cache.push_back(buffer);
        return sent;
    }
    // Behind the waiting ones; a full cache drops the newest.
    if (m_cache.size() < m_cacheLimit) m_cache.push_back(buffer);
    return flushCache(*session);
}

size_t LwipIcmp::flushCache(Session& session) {
    size_t sent = 0;
    while (!m_cache.empty()) {
        // The session may hand the buffer back to this transport; it leaves
        // the cache before it is offered.
        BufferPtr next = m_cache.front();
        sent = session.sendToOutput(next, nullptr);
        if (sent == 0) break;
        m_cache.pop_front();
    }
    return sent;
}

void LwipIcmp::onOutputConnected() {
    std::shared_ptr<Session> session = lockSession();
    if (session && !m_cache.empty()) flushCache(*session);
}

size_t LwipIcmp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    if (isClosed()) {
        HXLOG_ERROR("send message lwip udp failed, lwip udp is close");
        return 0;
    }
    struct pbuf* p = m_pcb ? LwipAdapter::bufferToPbuf(buffer) : nullptr;
    if (!p) {
        HXLOG_ERROR("lwip udp contruct buffer failed");
        return 0;
    }
    // Towards the application, from the pinged address the pcb is bound to.
    const err_t error = raw_sendto(m_pcb, p, &m_pcb->remote_ip);
    pbuf_free(p);
    if (error != ERR_OK) {
        HXLOG_DEBUG("lwip icmp send failed err:%d", static_cast<int>(error));
        return 0;
    }
    return buffer->size();
}

void LwipIcmp::shutdown() {
    markClosed();
}

void LwipIcmp::close() {
    markClosed();
}

}  // namespace hxproxy

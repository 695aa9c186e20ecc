#include "engine/lwip/lwipOutputTcp.h"

extern "C" {
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/lwip/lwipStack.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// lwIP's poll period in coarse timer ticks (500 ms each): a write that found
// no room and has nothing in flight to wait for is looked at again this often.
constexpr uint8_t kPollInterval = 2;

uint64_t keyOf(const void* pcb) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pcb));
}

std::shared_ptr<LwipOutputTcp> findOutput(const void* pcb) {
    return std::static_pointer_cast<LwipOutputTcp>(LwipStack::instance()->findClient(keyOf(pcb)));
}

}  // namespace

LwipOutputTcp::LwipOutputTcp(IoContextPtr io, const EndPointAdapter& remote, const EndPointAdapter& local,
                             ConnectedCallback connectedCallback)
    : OutputTransportBase(remote),
      m_connectedCallback(std::move(connectedCallback)),
      m_ioContext(std::move(io)),
      m_localEndPoint(local),
      m_delayCloseTimer(std::make_shared<AsioTimer>(*m_ioContext)) {}

LwipOutputTcp::~LwipOutputTcp() {
    HXLOG_DEBUG("LwipOutputTcp::~LwipOutputTcp m_isConnected:%d, m_tcpPcb:%p, this:%p",
                static_cast<int>(m_isConnected.load()), static_cast<void*>(m_tcpPcb),
                static_cast<void*>(this));
    // The registry holds an output while it has a pcb, so nothing is left to
    // write here and there is no one to delay a close for.
    closeNow();
}

bool LwipOutputTcp::netifConnect(struct netif* netif) {
    const std::string remoteText = m_remoteEndpoint.toString();
    // Taken first: an output not held shared throws before lwIP has a pcb.
    std::shared_ptr<LwipOutputTcp> self = shared_from_this();
    if (m_remoteEndpoint.isIpv6() || !m_remoteEndpoint.addressV4()) {
        // Without this the address would parse as 255.255.255.255.
        HXLOG_ERROR("netifConnect error:%u,remote:%s", static_cast<unsigned>(ERR_VAL), remoteText.c_str());
        return false;
    }
    struct tcp_pcb* pcb = netif ? tcp_new() : nullptr;
    if (!pcb) {
        HXLOG_ERROR("tcp new failed,netif:%p, remote:%s, this:%p", static_cast<void*>(netif),
                    remoteText.c_str(), static_cast<void*>(this));
        return false;
    }
    tcp_bind_netif(pcb, netif);
    LwipStack::instance()->addClient(keyOf(pcb), std::move(self));
    tcp_arg(pcb, pcb);
    // A refused or timed-out connect is reported through the error callback
    // only: without it the flow would wait for the session's idle time-out.
    tcp_err(pcb, &LwipOutputTcp::errorCallback);

    ip_addr_t remote;
    IP_ADDR4(&remote, 0, 0, 0, 0);
    ip_2_ip4(&remote)->addr = lwip_htonl(m_remoteEndpoint.getIpv4());
    ip_addr_t local;
    ip_addr_copy_from_ip4(local, *netif_ip4_addr(netif));
    // A port in use leaves the choice to tcp_connect.
    (void)tcp_bind(pcb, &local, m_localEndPoint.getPort());

    const std::string localText = m_localEndPoint.toString();
    HXLOG_DEBUG("netifConnect pcb:%p, remote:%s local:%s, this:%p", static_cast<void*>(pcb),
                remoteText.c_str(), localText.c_str(), static_cast<void*>(this));
    const err_t rc = tcp_connect(pcb, &remote, m_remoteEndpoint.getPort(), &LwipOutputTcp::connectedCallback);
    if (rc == ERR_OK) {
        m_connectingPcb = pcb;
        return true;
    }
    HXLOG_ERROR("netifConnect error:%u,remote:%s", static_cast<unsigned>(rc), remoteText.c_str());
    tcp_err(pcb, nullptr);
    tcp_arg(pcb, nullptr);
    // Last: the entry may hold the only reference to this output.
    std::shared_ptr<void> keep = LwipStack::instance()->findClient(keyOf(pcb));
    LwipStack::instance()->removeClient(keyOf(pcb));
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    return false;
}

// ---------------------------------------------------------------------------
// lwIP callbacks

int8_t LwipOutputTcp::connectedCallback(void* arg, struct tcp_pcb* pcb, int8_t) {
    std::shared_ptr<LwipOutputTcp> self = findOutput(arg);
    if (!self) {
        HXLOG_ERROR("netifTcpConnected tcp accept message is null %p", static_cast<void*>(pcb));
        return ERR_ARG;
    }
    return self->netifConnected(pcb);
}

int8_t LwipOutputTcp::netifConnected(struct tcp_pcb* pcb) {
    m_connectingPcb = nullptr;
    m_isConnected = true;
    m_open = true;
    m_tcpPcb = pcb;
    tcp_recv(pcb, &LwipOutputTcp::recvCallback);
    tcp_sent(pcb, &LwipOutputTcp::sentCallback);
    tcp_err(pcb, &LwipOutputTcp::errorCallback);
    tcp_poll(pcb, &LwipOutputTcp::pollCallback, kPollInterval);
    HXLOG_DEBUG("netifConnected pcb:%p, this:%p", static_cast<void*>(pcb), static_cast<void*>(this));
    if (std::shared_ptr<Session> session = lockSession()) {
        try {
            session->notifyOutputConnected();
        } catch (const boost::system::system_error& error) {
            HXLOG_ERROR("LwipOutputTcp flush Cache Buffer failed, message:%s", error.what());
        }
    }
    if (m_connectedCallback) return m_connectedCallback(pcb);
    return ERR_OK;
}

int8_t LwipOutputTcp::recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t) {
    std::shared_ptr<LwipOutputTcp> self = findOutput(arg);
    if (!self) {
        HXLOG_ERROR("tcp receive callback client is null %p", static_cast<void*>(pcb));
        if (p) pbuf_free(p);
        return ERR_OK;
    }
    return self->onReceive(pcb, p);
}

int8_t LwipOutputTcp::onReceive(struct tcp_pcb* pcb, struct pbuf* p) {
    if (!p) {
        HXLOG_DEBUG("LwipOutputTcp close tcp client, releaseSession, m_tcpPcb:%p, p:%p",
                    static_cast<void*>(m_tcpPcb), static_cast<void*>(p));
        postReleaseSession();
        return ERR_OK;
    }
    const bool ours = m_isConnected.load() && pcb == m_tcpPcb;
    BufferPtr buffer = ours ? LwipAdapter::pbufToBuffer(p) : BufferPtr();
    if (ours && !buffer) {
        // Dropping these bytes would corrupt the stream: lwIP keeps the
        // segment and offers it again from its timer.
        return ERR_MEM;
    }
    pbuf_free(p);
    if (!buffer) {
        HXLOG_ERROR("tcp receive message but pcb block not equal");
        return ERR_OK;
    }
    // The window stays closed for these bytes until the input has delivered
    // them (onInputSent, asyncReadMessage).
    boost::asio::post(*m_ioContext,
                      [self = shared_from_this(), buffer = std::move(buffer)] { self->recv(buffer); });
    return ERR_OK;
}

int8_t LwipOutputTcp::sentCallback(void* arg, struct tcp_pcb* pcb, uint16_t) {
    std::shared_ptr<LwipOutputTcp> self = findOutput(arg);
    if (!self) {
        HXLOG_ERROR("tcp send callback client is null %p", static_cast<void*>(pcb));
        return ERR_OK;
    }
    // Acknowledged data made room: the rest of a buffer goes on from the
    // event loop, outside lwIP's input.
    if (self->m_isSending) self->postResume();
    return ERR_OK;
}

int8_t LwipOutputTcp::pollCallback(void* arg, struct tcp_pcb*) {
    std::shared_ptr<LwipOutputTcp> self = findOutput(arg);
    if (self && self->m_isSending) self->postResume();
    return ERR_OK;
}

void LwipOutputTcp::errorCallback(void* arg, int8_t err) {
    std::shared_ptr<LwipOutputTcp> self = findOutput(arg);
    if (!self) {
        HXLOG_ERROR("tcp receive error callback client is null");
        return;
    }
    HXLOG_DEBUG("recv tcp %p error:%d", arg, static_cast<int>(err));
    self->onError(err);
}

void LwipOutputTcp::onError(int8_t) {
    m_isConnected = false;
    m_open = false;
    detachPcb(true, false);
    postReleaseSession();
}

// ---------------------------------------------------------------------------
// Data

size_t LwipOutputTcp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) {
    if (!m_isConnected.load() || !m_tcpPcb || !buffer) return 0;
    // Bytes of a later buffer must not overtake the rest of this one.
    if (m_isSending) return 0;
    const size_t size = buffer->size();
    if (size == 0) return 0;
    const size_t written = writeToPcb(buffer->c_data(), size);
    if (written >= size) {
        if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputSent(written, buffer);
        return size;
    }
    m_pending = buffer;
    m_pendingOffset = written;
    m_isSending = true;
    return size;
}

size_t LwipOutputTcp::writeToPcb(const uint8_t* data, size_t size) {
    // tcp_write takes at most 64 KiB a call; the send buffer may hold more.
    size_t written = 0;
    while (written < size) {
        const size_t room = std::min<size_t>(size - written, tcp_sndbuf(m_tcpPcb));
        if (room == 0) break;
        const auto length = static_cast<u16_t>(std::min<size_t>(room, 0xffff));
        const err_t result = tcp_write(m_tcpPcb, data + written, length, TCP_WRITE_FLAG_COPY);
        if (result != ERR_OK) {
            HXLOG_ERROR("lwip tcp write output buffer failed err:%d, size:%u, buffer size:%u",
                        static_cast<int>(result), static_cast<unsigned>(length), static_cast<unsigned>(size));
            break;
        }
        written += length;
    }
    if (written == 0) return 0;
    // The bytes are queued in the pcb whatever the output says: lwIP sends
    // them later, so they count as written and are never written twice.
    if (tcp_output(m_tcpPcb) != ERR_OK) {
        HXLOG_ERROR("LwipOutputTcp output cache failed %p", static_cast<void*>(m_tcpPcb));
    }
    return written;
}

void LwipOutputTcp::postResume() {
    if (m_resumePosted) return;
    m_resumePosted = true;
    boost::asio::post(*m_ioContext, [self = shared_from_this()] {
        self->m_resumePosted = false;
        self->resumeSending();
    });
}

void LwipOutputTcp::resumeSending() {
    if (!m_isSending || !m_isConnected.load() || !m_tcpPcb || !m_pending) return;
    const size_t size = m_pending->size();
    m_pendingOffset += writeToPcb(m_pending->c_data() + m_pendingOffset, size - m_pendingOffset);
    // Not all of it: the next acknowledgement brings room.
    if (m_pendingOffset < size) return;
    m_isSending = false;
    m_pendingOffset = 0;
    BufferPtr done = std::move(m_pending);
    if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputSent(size, done);
}

size_t LwipOutputTcp::recv(const BufferPtr& buffer) {
    std::shared_ptr<Session> session = lockSession();
    if (!m_isConnected.load() || !session) {
        HXLOG_ERROR("LwipOutputTcp recv Msg  failed, share session is released or is not Connected");
        return 0;
    }
    session->sendToInput(buffer, {}, std::string());
    return 0;
}

void LwipOutputTcp::asyncReadMessage(BufferPtr buffer) {
    if (buffer) openWindow(buffer->size());
}

void LwipOutputTcp::onInputSent(size_t bytes, BufferPtr) {
    openWindow(bytes);
}

void LwipOutputTcp::openWindow(size_t bytes) {
    if (!m_isConnected.load() || !m_tcpPcb) return;
    while (bytes > 0) {
        const auto part = static_cast<u16_t>(std::min<size_t>(bytes, 0xffff));
        tcp_recved(m_tcpPcb, part);
        bytes -= part;
    }
}

// ---------------------------------------------------------------------------
// Ending

void LwipOutputTcp::detachPcb(bool freedByLwip, bool close) {
    struct tcp_pcb* pcb = m_tcpPcb ? m_tcpPcb : m_connectingPcb;
    m_tcpPcb = nullptr;
    m_connectingPcb = nullptr;
    m_isSending = false;
    m_pending.reset();
    m_pendingOffset = 0;
    if (!pcb) return;
    // The entry may hold the last reference to this output.
    std::shared_ptr<void> keep = LwipStack::instance()->findClient(keyOf(pcb));
    LwipStack::instance()->removeClient(keyOf(pcb));
    // From lwIP's error callback the pcb is gone already.
    if (freedByLwip) return;
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (close && tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

void LwipOutputTcp::postReleaseSession() {
    boost::asio::post(*m_ioContext, [self = shared_from_this()] { self->releaseSession(); });
}

void LwipOutputTcp::releaseSession() {
    if (checkSendingToServer(true)) return;
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("tcp session is not exist.");
        // Nobody else will close it: the pcb and its registry entry would
        // outlive the flow.
        close();
        return;
    }
    try {
        session->stop();
    } catch (const std::bad_weak_ptr& error) {
        HXLOG_ERROR("tcp session is not exist.");
    }
}

bool LwipOutputTcp::checkSendingToServer(bool releaseSession) {
    if (!m_isSending || !m_isConnected.load() || !m_tcpPcb) return false;
    HXLOG_DEBUG(
        "LwipOutputTcp::checkSendingToServer delay close. isReleaseSession: %d, m_isConnected:%d, "
        "m_tcpPcb:%p,  "
        "this:%p",
        static_cast<int>(releaseSession), static_cast<int>(m_isConnected.load()),
        static_cast<void*>(m_tcpPcb), static_cast<void*>(this));
    if (m_delayCloseTimer) {
        m_delayCloseTimer->async_wait(
            TimeType(kDelayCloseTicks),
            [self = shared_from_this(), releaseSession](const boost::system::error_code& error) {
                if (error) return;
                if (releaseSession) {
                    self->releaseSession();
                } else {
                    self->close();
                }
            });
    }
    return true;
}

void LwipOutputTcp::cancel() {
    HXLOG_DEBUG("LwipOutputTcp::cancel m_isConnected:%d, m_tcpPcb:%p, this:%p",
                static_cast<int>(m_isConnected.load()), static_cast<void*>(m_tcpPcb),
                static_cast<void*>(this));
    close();
}

void LwipOutputTcp::close() {
    if (checkSendingToServer(false)) return;
    HXLOG_DEBUG("LwipOutputTcp::close m_isConnected:%d, m_tcpPcb:%p,  this:%p",
                static_cast<int>(m_isConnected.load()), static_cast<void*>(m_tcpPcb),
                static_cast<void*>(this));
    closeNow();
}

void LwipOutputTcp::closeNow() {
    m_isConnected = false;
    m_open = false;
    // Also a connection still being set up: its pcb would otherwise keep
    // this output in the registry after the flow ended.
    detachPcb(false, true);
    if (std::shared_ptr<AsioTimer> timer = std::move(m_delayCloseTimer)) {
        timer->setStopped(true);
        timer->cancel();
    }
}

std::string LwipOutputTcp::toString() {
    return "lwip tcp:" + m_localEndPoint.toString() + "|" + m_remoteEndpoint.toString();
}

}  // namespace hxproxy

#include "engine/lwip/lwipTcp.h"

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "engine/common/asioTimer.h"
#include "engine/common/common.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/httpHostRewriter.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/session.h"
#include "engine/tlsparse/dnsChecker.h"

namespace hxproxy {

namespace {

constexpr uint32_t kTcpProtocol = 6;

// Flows to a direct destination keep Nagle's algorithm; tunnelled flows
// send small writes at once.
bool keepsNagle(const std::string& type) {
    return type == "local" || type == "cn2" || type == "cn2_download";
}

int64_t nowTicks() {
    return AsioClock::now().time_since_epoch().count();
}

}  // namespace

LwipTcp::LwipTcp(IoContextPtr io, struct tcp_pcb* pcb, const std::string& type, const std::string& cdnHost)
    : InputTransportBase(type), m_pcb(pcb), m_ioContext(std::move(io)), m_cdnHost(cdnHost) {
    if (!m_cdnHost.empty()) m_rewriter = std::make_unique<HttpHostRewriter>(m_cdnHost);
    if (m_ioContext) {
        m_resolveTimer = std::make_shared<AsioTimer>(*m_ioContext);
        m_stallTimer = std::make_shared<AsioTimer>(*m_ioContext);
    }
    m_closed.store(false);
    if (!m_pcb) return;
    tcp_arg(m_pcb, this);
    tcp_recv(m_pcb, &LwipTcp::recvCallback);
    tcp_sent(m_pcb, &LwipTcp::sentCallback);
    tcp_err(m_pcb, &LwipTcp::errorCallback);
    ip_set_option(m_pcb, SOF_KEEPALIVE);
    if (!keepsNagle(type)) tcp_nagle_disable(m_pcb);
    if (!m_cdnHost.empty()) {
        HXLOG_DEBUG("lwip local ip:%s cdn:%s type:%s", ip4addr_ntoa(ip_2_ip4(&m_pcb->local_ip)),
                    m_cdnHost.c_str(), type.c_str());
    }
}

LwipTcp::~LwipTcp() {
    if (!m_closed.load() && m_pcb) {
        unregisterCallbacks();
        if (tcp_close(m_pcb) != ERR_OK) tcp_abort(m_pcb);
        m_pcb = nullptr;
    }
    if (m_resolveTimer) {
        m_resolveTimer->setStopped(true);
        m_resolveTimer->cancel();
    }
    if (m_stallTimer) {
        m_stallTimer->setStopped(true);
        m_stallTimer->cancel();
    }
}

size_t LwipTcp::pendingUploadBytes() const {
    size_t bytes = 0;
    for (const auto& buffer : m_pendingBuffers) bytes += buffer->size();
    return bytes;
}

size_t LwipTcp::pendingWriteBytes() const {
    size_t bytes = 0;
    for (const auto& write : m_writes) bytes += write.buffer->size();
    return bytes;
}

// ---------------------------------------------------------------------------
// lwIP callbacks

int8_t LwipTcp::recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t) {
    auto* self = static_cast<LwipTcp*>(arg);
    if (!self) {
        HXLOG_ERROR("tcp receive callback client is null");
        if (p) pbuf_free(p);
        return ERR_OK;
    }
    // Held for the call: the session may let go of the transport meanwhile.
    std::shared_ptr<LwipTcp> hold = self->weak_from_this().lock();
    if (!p) {
        HXLOG_DEBUG("lwip close tcp client:%p", static_cast<void*>(p));
        ++self->m_callbackDepth;
        self->onPeerFinished();
        --self->m_callbackDepth;
        return ERR_OK;
    }
    if (self->m_closed.load()) {
        pbuf_free(p);
        return ERR_OK;
    }
    if (pcb != self->m_pcb) {
        HXLOG_ERROR("tcp receive message but pcb block not equal");
        return ERR_MEM;
    }
    ++self->m_callbackDepth;
    int8_t result = self->onReceive(p);
    --self->m_callbackDepth;
    if (self->m_abortedInCallback) {
        self->m_abortedInCallback = false;
        if (result != ERR_OK) pbuf_free(p);
        result = ERR_ABRT;
    }
    // The last reference must not go inside lwIP's callback: the destructor
    // closes the pcb.
    if (hold && hold.use_count() == 1 && self->m_ioContext) {
        boost::asio::post(*self->m_ioContext, [hold = std::move(hold)] {});
    }
    return result;
}

void LwipTcp::onPeerFinished() {
    m_sessionRequested.store(true);
    // There is no half-close: the FIN ends the flow.
    if (lockSession()) {
        postSessionStop();
        return;
    }
    // No session yet: its first bytes were still awaited, or its host is
    // being resolved. None may be opened for a connection the application
    // ended, and lwIP would keep it half-closed for hours: it is closed now,
    // so that whoever decides its flow sees it closed.
    shutdown();
}

int8_t LwipTcp::onReceive(struct pbuf* p) {
    BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
    if (!buffer) {
        HXLOG_ERROR("lwip tcp receive message failed construct buffer failed");
        return ERR_MEM;
    }
    size_t taken = 0;
    if (m_rewriter) {
        taken = receiveRewritten(buffer);
    } else if (!m_shouldResolveFirst.load() || m_resolved.load()) {
        taken = uploadTcpMessage(buffer);
    } else {
        resolveSegment(buffer);
        taken = buffer->size();
    }
    // A transport closed while it handled the segment takes it: the
    // connection is over.
    if (taken == 0 && !m_closed.load()) return ERR_MEM;
    pbuf_free(p);
    return ERR_OK;
}

int8_t LwipTcp::sentCallback(void* arg, struct tcp_pcb*, uint16_t) {
    auto* self = static_cast<LwipTcp*>(arg);
    if (!self) {
        HXLOG_ERROR("tcp send callback client is null");
        return ERR_OK;
    }
    // Acknowledged data left room in the send buffer: a write waiting for it
    // goes on from the event loop, outside lwIP's input.
    if (!self->m_writes.empty()) self->postResume();
    return ERR_OK;
}

void LwipTcp::errorCallback(void* arg, int8_t err) {
    auto* self = static_cast<LwipTcp*>(arg);
    if (!self) {
        HXLOG_ERROR("tcp receive error callback client is null");
        return;
    }
    HXLOG_DEBUG("recv tcp error:%d, this:%p", static_cast<int>(err), static_cast<void*>(self));
    // lwIP has freed the pcb already.
    self->markClosed();
    self->m_pcb = nullptr;
    self->postCloseAndStop();
}

// ---------------------------------------------------------------------------
// Upload: application to session

size_t LwipTcp::uploadTcpMessage(const BufferPtr& buffer) {
    return upload(buffer);
}

size_t LwipTcp::upload(const BufferPtr& buffer) {
    std::shared_ptr<Session> session = lockSession();
    if (m_closed.load() || !session) {
        HXLOG_DEBUG("lwip up load tcp message failed, share session is released");
        return 0;
    }
    const size_t size = buffer->size();
    if (m_pendingBuffers.empty()) {
        const size_t sent = session->sendToOutput(buffer, {});
        size_t result = 0;
        if (sent >= size) {
            result = sent;
        } else {
            if (sent > 0) {
                buffer->advance(sent);
                result = sent;
            } else {
                result = size;
            }
            m_pendingBuffers.push_back(buffer);
        }
        acknowledgeTaken(result);
        return result;
    }
    size_t result = 0;
    if (m_pendingBuffers.size() < static_cast<size_t>(kMaxPending - 1)) {
        m_pendingBuffers.push_back(buffer);
        result = size;
    }
    onOutputConnected();
    return result;
}

// The window counts what the application sent, and opens as the session
// takes it, so that a body passed on keeps its sender to the output's pace.
// A rewritten head differs in length from the one sent: the difference is
// acknowledged at once, or held back from the acknowledgements that follow.
size_t LwipTcp::receiveRewritten(const BufferPtr& segment) {
    if (!canQueueUpload()) onOutputConnected();
    if (!canQueueUpload()) {
        if (m_closed.load() || !lockSession())
            HXLOG_DEBUG("lwip up load tcp message failed, share session is released");
        return 0;
    }
    const size_t received = segment->size();
    BufferPtr out = m_rewriter->rewrite(segment);
    const size_t passed = out ? out->size() : 0;
    if (received > passed) {
        acknowledge(received - passed);
    } else {
        m_rewriteGrowth += passed - received;
    }
    if (passed != 0) upload(out);
    return received;
}

void LwipTcp::acknowledgeTaken(size_t bytes) {
    const size_t grown = std::min(bytes, m_rewriteGrowth);
    m_rewriteGrowth -= grown;
    acknowledge(bytes - grown);
}

// Whether an upload now is taken or queued; the rewrite pass consumes its
// segment, so it runs only then.
bool LwipTcp::canQueueUpload() const {
    if (m_closed.load() || !lockSession()) return false;
    return m_pendingBuffers.empty() || m_pendingBuffers.size() < static_cast<size_t>(kMaxPending - 1);
}

void LwipTcp::acknowledge(size_t bytes) {
    if (!m_pcb || m_closed.load()) return;
    while (bytes > 0) {
        const auto part = static_cast<uint16_t>(std::min<size_t>(bytes, 0xffff));
        tcp_recved(m_pcb, part);
        bytes -= part;
    }
}

void LwipTcp::onOutputConnected() {
    if (m_closed.load() || m_pendingBuffers.empty()) return;
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    while (!m_pendingBuffers.empty() && !m_closed.load()) {
        // Held: the session may reach back into this object.
        BufferPtr front = m_pendingBuffers.front();
        const size_t size = front->size();
        const size_t sent = session->sendToOutput(front, {});
        if (sent == 0) break;
        acknowledgeTaken(std::min(sent, size));
        if (sent < size) {
            front->advance(sent);
            break;
        }
        if (!m_pendingBuffers.empty() && m_pendingBuffers.front() == front) m_pendingBuffers.pop_front();
    }
}

void LwipTcp::onOutputSent(size_t, const BufferPtr&) {
    if (!m_ioContext || m_pendingBuffers.empty()) return;
    boost::asio::post(*m_ioContext, [self = shared_from_this()] {
        if (self->m_closed.load() || self->m_pendingBuffers.empty()) return;
        self->onOutputConnected();
        // A segment refused while the queue was full would otherwise wait for
        // lwIP's next timer tick (a quarter second) to be offered again.
        if (self->m_pendingBuffers.empty() && self->m_pcb && self->m_pcb->refused_data)
            tcp_process_refused_data(self->m_pcb);
    });
}

// ---------------------------------------------------------------------------
// First-packet resolution

void LwipTcp::setShouldResolveFirst(bool on) {
    m_shouldResolveFirst.store(on);
    if (!m_resolveTimer) return;
    std::shared_ptr<LwipTcp> self = shared_from_this();
    if (m_resolveTimer->isStopped()) return;
    m_resolveTimer->async_wait(TimeType(kResolveTimeoutTicks), [self](const boost::system::error_code& ec) {
        if (!ec) self->onResolveTimeout();
    });
}

void LwipTcp::onResolveTimeout() {
    // A connection lwIP ended waits for its close handler: no session for it.
    if (m_closed.load() || m_sessionRequested.load() || !m_createSessionCallback) return;
    HXLOG_DEBUG("setShouldResolveFirst time 1000,call TcpSessionCallback, this:%x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    m_sessionRequested.store(true);
    TcpSessionCallback callback = m_createSessionCallback;
    callback(m_host, std::string(), shared_from_this());
}

void LwipTcp::resolveSegment(const BufferPtr& buffer) {
    m_pendingBuffers.push_back(buffer);
    std::string protocol = Singleton<ProtocolFilter>::instance()->match(buffer, kTcpProtocol);
    bool resolved = true;
    if (protocol.empty()) {
        if (!m_sniffer) m_sniffer = std::make_unique<DnsChecker>();
        m_sniffer->check(buffer);
        m_host = m_sniffer->getHost();
        resolved = m_sniffer->isDone();
        protocol = m_sniffer->getSessionProtocol();
        if (resolved) m_sniffer.reset();
    }
    m_resolved.store(resolved);

    if (m_sessionRequested.load() && m_resolved.load()) {
        HXLOG_WARN(
            "This step indicates that the session has been created. Need to send the first receive buffer. "
            "%x",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
        onOutputConnected();
    }
    if (!m_sessionRequested.load() && m_resolved.load() && m_createSessionCallback) {
        HXLOG_DEBUG("The buffer has been resolved, will create tcp session. this is %p",
                    static_cast<void*>(this));
        m_sessionRequested.store(true);
        TcpSessionCallback callback = m_createSessionCallback;
        callback(m_host, protocol, shared_from_this());
    }
    if (!m_resolved.load()) {
        HXLOG_DEBUG("Re-read the packets if not resolved, this is %p", static_cast<void*>(this));
        if (m_sessionRequested.load()) flushHeldLater();
    }
}

// The session exists, so nothing waits on the host any more: a head that
// never completes (a text protocol whose client then waits for an answer)
// must not hold its bytes for ever.
void LwipTcp::flushHeldLater() {
    if (!m_resolveTimer || m_resolveTimer->isStopped()) return;
    std::weak_ptr<LwipTcp> weak = shared_from_this();
    m_resolveTimer->async_wait(TimeType(kResolveTimeoutTicks), [weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->m_closed.load() || self->m_resolved.load()) return;
        self->m_resolved.store(true);
        self->m_sniffer.reset();
        self->onOutputConnected();
    });
}

// ---------------------------------------------------------------------------
// Download: session to application

size_t LwipTcp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    const size_t total = buffer ? buffer->size() : 0;
    if (m_closed.load()) {
        HXLOG_DEBUG("send message(length:%u) lwip tcp failed, lwip tcp is close",
                    static_cast<unsigned>(total));
        return 0;
    }
    if (!buffer) return 0;
    // Bytes wait behind earlier ones.
    if (!m_writes.empty()) {
        m_writes.push_back({buffer, total});
        return total;
    }
    const size_t written = writeOnce(buffer);
    if (written == total) {
        if (std::shared_ptr<Session> session = lockSession()) session->notifyInputSent(total, buffer);
        return total;
    }
    if (m_closed.load()) return written;
    buffer->advance(written);
    m_writes.push_back({buffer, total});
    noteStall();
    return total;
}

// As much of the buffer as the send buffer takes, in writes of lwIP's 16-bit
// length, then one output.
size_t LwipTcp::writeOnce(const BufferPtr& buffer) {
    if (!m_pcb || m_closed.load() || buffer->empty()) return 0;
    size_t written = 0;
    while (written < buffer->size()) {
        const size_t size = std::min<size_t>({buffer->size() - written, tcp_sndbuf(m_pcb), 0xffff});
        if (size == 0) break;
        const err_t err =
            tcp_write(m_pcb, buffer->c_data() + written, static_cast<u16_t>(size), TCP_WRITE_FLAG_COPY);
        // The segment queue is full: the next acknowledgement makes room.
        if (err == ERR_MEM) break;
        if (err != ERR_OK) {
            postCloseAndStop();
            HXLOG_ERROR("lwip tcp write output buffer failed err:%d, size:%u, buffer size:%u",
                        static_cast<int>(err), static_cast<unsigned>(size),
                        static_cast<unsigned>(buffer->size()));
            return 0;
        }
        written += size;
    }
    if (written == 0) return 0;
    const err_t output = tcp_output(m_pcb);
    if (output != ERR_OK) {
        HXLOG_DEBUG("lwip tcp output cache failed:%p, err:%d", static_cast<void*>(this),
                    static_cast<int>(output));
        postCloseAndStop();
        return 0;
    }
    m_stallSince.reset();
    return written;
}

// Bytes are left waiting for room: the stall runs from the last write that
// made progress, whether or not this one wrote a part.
void LwipTcp::noteStall() {
    const int64_t now = nowTicks();
    if (!m_stallSince) {
        m_stallSince = now;
        if (!m_stallTimerArmed) armStallTimer(kStallLimitTicks);
        return;
    }
    if (now - *m_stallSince >= kStallLimitTicks) postCloseAndStop();
}

void LwipTcp::armStallTimer(int64_t ticks) {
    if (!m_stallTimer || m_stallTimer->isStopped()) return;
    m_stallTimerArmed = true;
    m_stallTimer->async_wait(TimeType(ticks),
                             [self = shared_from_this()](const boost::system::error_code& ec) {
                                 self->m_stallTimerArmed = false;
                                 if (!ec) self->onStallTimer();
                             });
}

// One wait at a time covers every stall: when it fires it looks at the stall
// in progress, if any, and waits out its remainder.
void LwipTcp::onStallTimer() {
    if (m_closed.load() || !m_stallSince || m_writes.empty()) return;
    const int64_t stalled = nowTicks() - *m_stallSince;
    if (stalled >= kStallLimitTicks) {
        postCloseAndStop();
        return;
    }
    armStallTimer(kStallLimitTicks - stalled);
}

void LwipTcp::postResume() {
    if (m_resumePosted || !m_ioContext) return;
    std::shared_ptr<LwipTcp> self = weak_from_this().lock();
    if (!self) return;
    m_resumePosted = true;
    boost::asio::post(*m_ioContext, [self = std::move(self)] { self->resumeWrites(); });
}

void LwipTcp::resumeWrites() {
    m_resumePosted = false;
    while (!m_closed.load() && !m_writes.empty()) {
        PendingWrite& front = m_writes.front();
        const size_t written = writeOnce(front.buffer);
        if (written < front.buffer->size()) {
            if (written > 0) front.buffer->advance(written);
            noteStall();
            return;
        }
        PendingWrite done = std::move(front);
        m_writes.pop_front();
        if (std::shared_ptr<Session> session = lockSession())
            session->notifyInputSent(done.total, done.buffer);
    }
}

// ---------------------------------------------------------------------------
// Teardown

void LwipTcp::close() {
    closePcb(false);
}

void LwipTcp::shutdown() {
    closePcb(true);
}

void LwipTcp::closePcb(bool graceful) {
    if (!m_closed.load() && m_pcb) {
        markClosed();
        if (graceful && m_callbackDepth > 0 && m_ioContext) {
            // lwIP may free a pcb closed inside its callback before the
            // callback returns: close it from the loop; the callbacks stay
            // to learn if lwIP ends it first.
            boost::asio::post(*m_ioContext, [self = shared_from_this()] {
                if (!self->m_pcb) return;
                self->unregisterCallbacks();
                if (tcp_close(self->m_pcb) != ERR_OK) tcp_abort(self->m_pcb);
                self->m_pcb = nullptr;
            });
        } else {
            unregisterCallbacks();
            if (!graceful || tcp_close(m_pcb) != ERR_OK) {
                tcp_abort(m_pcb);
                if (m_callbackDepth > 0) m_abortedInCallback = true;
            }
            m_pcb = nullptr;
        }
    }
    stopTimers();
    m_writes.clear();
    m_stallSince.reset();
}

void LwipTcp::unregisterCallbacks() {
    tcp_err(m_pcb, nullptr);
    tcp_recv(m_pcb, nullptr);
    tcp_sent(m_pcb, nullptr);
    tcp_arg(m_pcb, nullptr);
}

void LwipTcp::stopTimers() {
    if (m_resolveTimer) {
        m_resolveTimer->setStopped(true);
        m_resolveTimer->cancel();
        m_resolveTimer.reset();
    }
    if (m_stallTimer) {
        m_stallTimer->setStopped(true);
        m_stallTimer->cancel();
        m_stallTimer.reset();
    }
}

void LwipTcp::postCloseAndStop() {
    if (!m_ioContext) return;
    std::shared_ptr<LwipTcp> self = weak_from_this().lock();
    if (!self) return;
    boost::asio::post(*m_ioContext, [self = std::move(self)] {
        self->close();
        self->stopSession();
    });
}

void LwipTcp::postSessionStop() {
    if (!m_ioContext) return;
    std::shared_ptr<LwipTcp> self = weak_from_this().lock();
    if (!self) return;
    boost::asio::post(*m_ioContext, [self = std::move(self)] { self->stopSession(); });
}

void LwipTcp::stopSession() {
    try {
        if (std::shared_ptr<Session> session = lockSession()) session->stop();
    } catch (const std::bad_weak_ptr&) {
        HXLOG_ERROR("tcp session is not exist.");
    }
}

}  // namespace hxproxy

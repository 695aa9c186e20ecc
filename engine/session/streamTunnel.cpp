/*
 * Implements the shared TCP tunnel transport's write path, read path and reply time-out. send
 * checks the stack flow's one-write rule, the back-pressure limit, the rate limiter and
 * scrambling, then asyncSendMsg scrambles at queue time if so set and enqueue appends a Write to
 * m_sendQueue; writeFront issues one asyncWriteSome for the front, and onSent finishes partial
 * writes, pops done ones, starts the next and tells the session through notifyOutputSent. The
 * limiter's callbacks feed released uploads back into asyncSendMsg and released downloads into
 * asyncReadMessage. Reads run one at a time through startRead into m_readBuffer and complete in
 * the subclass's onReadDone. Completions lock weakStream(), so the subclass must already be owned
 * by a shared_ptr.
 */
#include "engine/session/streamTunnel.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/gameRateLimiter.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;

namespace {

// The rate limiter's retry period, for the stack input's wake-up too.
const TimeType kStackWakeUpTicks(16);

}  // namespace

// The limiter's callbacks hold only weak pointers to this tunnel, so any that still run after this
// point lock nothing and return.
StreamTunnel::~StreamTunnel() {
    if (m_rateLimiter) m_rateLimiter->stop();
}

void StreamTunnel::enableRateLimit(asio::io_context& io) {
    // Only tunnel-type endpoints are limited; elsewhere m_rateLimiter stays null and send skips
    // the limit check.
    if (!m_remoteEndpoint.isTunnelType()) return;
    m_rateLimiter = std::make_shared<RateLimiterHandler>();
    std::weak_ptr<StreamTunnel> weak = weakStream();
    // Stays empty for a stack flow, since send returns 0 to it on refusal and the limiter keeps
    // nothing to hand back.
    RateLimiterHandler::Callback upload;
    // A stack flow keeps refused bytes itself and offers them again.
    if (!m_remoteEndpoint.m_stackSession) {
        // A held upload rejoins the FIFO through asyncSendMsg, behind what send already queued.
        upload = [weak](BufferPtr buffer) {
            if (auto self = weak.lock()) self->asyncSendMsg(buffer);
        };
    }
    // A released download restarts the read with that buffer.
    RateLimiterHandler::Callback download = [weak](BufferPtr buffer) {
        if (auto self = weak.lock()) self->asyncReadMessage(std::move(buffer));
    };
    // The limit comes from the per-game manager selected by m_gameId, for this endpoint's
    // protocol.
    m_rateLimiter->init(io, gameRateLimiterManager(m_gameId), m_remoteEndpoint.getProtocol(), std::move(upload),
                        std::move(download));
}

void StreamTunnel::armReplyTimeout(asio::io_context& io) {
    const uint32_t seconds = ClientConfigure::instance()->m_tcpTunnelTimeout;
    m_replyTimer = std::make_shared<AsioTimer>(io);
    std::weak_ptr<StreamTunnel> weak = weakStream();
    // The setting in seconds becomes timer ticks at 1024 per second, widened to 64 bits first so
    // the product cannot wrap; e.g. 30 gives 30720.
    m_replyTimer->async_wait_times(TimeType(int64_t(seconds) * 1024), [weak] {
        if (auto self = weak.lock()) self->onReplyTimeout();
    });
}

// Only cancels; the timer object stays until releaseReplyTimeout drops it.
void StreamTunnel::cancelReplyTimeout() {
    if (m_replyTimer) m_replyTimer->cancel();
}

// Marks the timer stopped before cancelling it, then drops this tunnel's reference.
void StreamTunnel::releaseReplyTimeout() {
    if (!m_replyTimer) return;
    m_replyTimer->setStopped(true);
    m_replyTimer->cancel();
    m_replyTimer.reset();
}

void StreamTunnel::onReplyTimeout() {
    // A late firing after the reply, after the socket went, or after another close already set its
    // reason changes nothing.
    if (isAnswered() || !m_socket || m_closeReason != 0) return;
    // Sets close reason 1, so the ending is attributed to the missing reply.
    m_closeReason = kCloseNotAnswered;
    HXLOG_DEBUG("%s to relay timed out before its reply, %p", m_logName, static_cast<void*>(this));
    // A connect or handshake that never completes would hold the socket.
    try {
        // TLSHandshake::cancel uses the throwing socket call, hence the catch.
        m_socket->cancel();
    } catch (const std::exception& e) {
        HXLOG_DEBUG("cancel tcp socket failed:%s, this:%p", e.what(), static_cast<void*>(this));
    }
    stopSession();
}

// Returns the bytes taken; 0 means refused, and the input offers the same bytes again later.
size_t StreamTunnel::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) {
    const bool stackFlow = m_remoteEndpoint.m_stackSession;
    // A stack flow never queues: while a write is in flight it is refused, so its queue holds at
    // most the write in flight.
    if (m_writing && stackFlow) return 0;
    if (!m_socket || !takesData() || !buffer || buffer->size() == 0) return 0;
    const bool scrambleNow = m_scramble && m_scrambleAt == ScrambleAt::take;
    try {
        // Back-pressure for other inputs: m_queuedBytes counts only bytes waiting behind the write
        // in flight, refused at 1 MiB or more.
        if (!stackFlow && m_queuedBytes >= kMaxQueuedBytes) return 0;
        if (m_rateLimiter && !m_rateLimiter->limitUpload(buffer)) {
            if (stackFlow) {
                // Not taken, so not scrambled: the stack offers the same bytes again.
                armStackWakeUp();
                return 0;
            }
            // The limiter holds it now and hands it to asyncSendMsg, behind
            // everything taken before.
            if (scrambleNow) m_sendScrambler.apply(buffer->data(), buffer->size());
            return buffer->size();
        }
        // At ScrambleAt::queue this is skipped and asyncSendMsg scrambles instead, so each byte is
        // scrambled exactly once.
        if (scrambleNow) m_sendScrambler.apply(buffer->data(), buffer->size());
        return asyncSendMsg(buffer);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), e.code().value());
        stopSession();
        return 0;
    }
}

size_t StreamTunnel::asyncSendMsg(const BufferPtr& buffer) {
    const size_t size = buffer ? buffer->size() : 0;
    // Without a socket the bytes are dropped yet reported as taken.
    if (!m_socket) {
        HXLOG_ERROR("%s async send message failed, share session is released", m_logName);
        return size;
    }
    if (size == 0) return 0;
    // Buffers released by the limiter also pass here, so queue-time scrambling follows the FIFO
    // order.
    if (m_scramble && m_scrambleAt == ScrambleAt::queue) m_sendScrambler.apply(buffer->data(), size);
    enqueue({buffer, size, true});
    return size;
}

void StreamTunnel::enqueue(Write write) {
    // A write that starts at once is not counted; e.g. idle, 4000 bytes go straight out with the
    // count at 0; 3000 more during that write raise it to 3000, and onSent takes them off again
    // when they go in flight.
    if (m_writing) m_queuedBytes += write.total;
    m_sendQueue.push_back(std::move(write));
    if (!m_writing) writeFront();
}

void StreamTunnel::writeFront() {
    // Set before issuing the write, so any enqueue from here on queues behind it.
    m_writing = true;
    const BufferPtr& front = m_sendQueue.front().buffer;
    try {
        m_socket->asyncWriteSome(
            asio::const_buffer(front->c_data(), front->size()),
            [self = std::shared_ptr<StreamTunnel>(weakStream())](
                const boost::system::error_code& error, size_t written) { self->onSent(error, written); });
    } catch (const std::exception& e) {
        // The entry stays queued; only the in-flight flag is cleared before the session stops.
        m_writing = false;
        HXLOG_ERROR("%s async send failed, message:%s", m_logName, e.what());
        stopSession();
    }
}

void StreamTunnel::onSent(const boost::system::error_code& error, size_t written) {
    m_writing = false;
    // A queue emptied meanwhile leaves nothing to advance or report.
    if (m_sendQueue.empty()) return;
    if (error) {
        // An abort after the transport closed is its own close: no log and no second stop.
        if (error == asio::error::operation_aborted && !m_open.load()) return;
        HXLOG_DEBUG("%s async send message failed, error code:%d, message:%s, %p", m_logName, error.value(),
                    error.message().c_str(), static_cast<void*>(this));
        stopSession();
        return;
    }
    if (!m_socket) return;
    Write& front = m_sendQueue.front();
    // Partial write: e.g. 3000 of a 5000-byte front went, so the buffer advances and the remaining
    // 2000 are written; the waiting count is untouched because the front was never in it.
    if (written < front.buffer->size()) {
        front.buffer->advance(written);
        writeFront();
        return;
    }
    // Moved out before the pop so the buffer survives to be reported.
    Write done = std::move(front);
    m_sendQueue.pop_front();
    // The next write starts before the input hears of this one, so that
    // what it offers from the notification queues behind the waiting bytes.
    if (!m_sendQueue.empty()) {
        // The next front leaves the waiting count as it goes in flight.
        m_queuedBytes -= m_sendQueue.front().total;
        writeFront();
    }
    // Frames the transport wrote for itself are not reported to the session.
    if (!done.report) return;
    // Reports the full total, e.g. 5000 even when it went as 3000 plus 2000.
    if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputSent(done.total, done.buffer);
}

void StreamTunnel::armStackWakeUp() {
    // At most one pending wake-up; without a wake-up timer the refused stack input gets none.
    if (m_wakeUpArmed || !m_wakeUpTimer) return;
    m_wakeUpArmed = true;
    std::weak_ptr<StreamTunnel> weak = weakStream();
    m_wakeUpTimer->async_wait_times(kStackWakeUpTicks, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the checks, so the next refusal can arm a new wake-up.
        self->m_wakeUpArmed = false;
        if (!self->takesData()) return;
        // A zero-byte, null-buffer output event prompts the stack to offer its refused bytes
        // again.
        if (std::shared_ptr<Session> session = self->lockSession()) session->notifyOutputSent(0, BufferPtr());
    });
}

void StreamTunnel::dropWaitingWrites() {
    // Stopped and dropped first, so no held buffer is handed back after the drop.
    if (m_rateLimiter) {
        m_rateLimiter->stop();
        m_rateLimiter.reset();
    }
    while (m_sendQueue.size() > (m_writing ? 1u : 0u)) m_sendQueue.pop_back();
    m_queuedBytes = 0;
}

size_t StreamTunnel::recv(const BufferPtr& buffer) {
    if (!m_socket || !buffer) {
        HXLOG_TRACE("recv message failed, tcp socket is null");
        return 0;
    }
    // Blocking read into the buffer's full capacity; errors surface as the underlying transport
    // reports them.
    const size_t bytes = m_socket->receive(asio::mutable_buffer(buffer->data(), buffer->max_size()));
    buffer->set_size(bytes);
    // Descrambles exactly the bytes received, advancing the receive position by that count.
    if (m_scramble) m_recvScrambler.apply(buffer->data(), bytes);
    return bytes;
}

void StreamTunnel::asyncReadMessage(BufferPtr buffer) {
    if (!buffer) {
        // The last read buffer again when nobody else holds it.
        if (m_readBuffer && m_readBuffer.use_count() == 1) {
            buffer = std::move(m_readBuffer);
        } else {
            buffer = newFrameBuffer();
        }
    }
    startRead(std::move(buffer));
}

void StreamTunnel::startRead(BufferPtr buffer) {
    // One read at a time: a second call while reading is ignored and its buffer released.
    if (m_reading) return;
    if (!m_socket || !m_open.load()) {
        HXLOG_TRACE("async recv message failed, tcp socket is null");
        return;
    }
    // The buffer is reset before it becomes the read target.
    resetFrameBuffer(*buffer);
    m_readBuffer = std::move(buffer);
    m_reading = true;
    // Only the transport is bound: the buffer stays a member, so a read
    // costs no allocation of its own.
    m_socket->asyncReadSome(asio::mutable_buffer(m_readBuffer->data(), m_readBuffer->max_size()),
                            [self = std::shared_ptr<StreamTunnel>(weakStream())](
                                const boost::system::error_code& error, size_t bytes) {
                                // Cleared before onReadDone so the subclass can start the next
                                // read from inside it.
                                self->m_reading = false;
                                self->onReadDone(error, bytes);
                            });
}

void StreamTunnel::asyncRecv(BufferPtr buffer, IoHandler handler) {
    // Separate from startRead: it neither sets nor checks m_reading and leaves m_readBuffer alone.
    if (!m_socket || !m_open.load() || !buffer) {
        HXLOG_TRACE("async recv message failed, tcp socket is null");
        return;
    }
    const asio::mutable_buffer room(buffer->data(), buffer->max_size());
    // The lambda owns the buffer, keeping it alive until the read completes.
    m_socket->asyncReadSome(
        room, [self = std::shared_ptr<StreamTunnel>(weakStream()), buffer = std::move(buffer),
               handler = std::move(handler)](const boost::system::error_code& error, size_t bytes) {
            // The size is set only on success; the handler gets the byte count either way.
            if (!error) buffer->set_size(bytes);
            handler(error, bytes);
        });
}

void StreamTunnel::stopSession() {
    // The session is held weakly; once it is gone there is nothing to stop but a log line.
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("tcp session is not exist.");
        return;
    }
    session->stop();
}

}  // namespace hxproxy

#include "engine/redirect/acceptedTcpInput.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/session.h"
#include "engine/tlsparse/dnsChecker.h"

namespace hxproxy {

namespace asio = boost::asio;

AcceptedTcpInput::AcceptedTcpInput(std::string outTag) : TcpInputBase(std::move(outTag)) {}

AcceptedTcpInput::~AcceptedTcpInput() = default;

void AcceptedTcpInput::initial(std::shared_ptr<Socket> socket) {
    m_closed = false;
    m_socket = std::move(socket);
    m_socket->non_blocking(true);
    m_socket->set_option(asio::ip::tcp::no_delay(true));
    m_peerEndpoint = std::make_shared<TcpEndpoint>(m_socket->remote_endpoint());
}

asio::io_context& AcceptedTcpInput::ioContext() {
    return static_cast<asio::io_context&>(m_socket->get_executor().context());
}

void AcceptedTcpInput::setCreateTcpSessionCallback(CreateTcpSessionCallback callback) {
    m_createTcpSessionCallback = std::move(callback);
    m_dnsChecker = std::make_shared<DnsChecker>();
}

std::string AcceptedTcpInput::protocolRuleName(const BufferPtr&) {
    return {};
}

size_t AcceptedTcpInput::uploadToSession(const std::shared_ptr<Session>& session, const BufferPtr& buffer) {
    return session->sendToOutput(buffer, {});
}

size_t AcceptedTcpInput::pendingBytes() const {
    size_t total = 0;
    for (const BufferPtr& buffer : m_pendingData) total += buffer->size();
    return total;
}

// --- sniff phase -----------------------------------------------------------

void AcceptedTcpInput::asioReadResolve() {
    if (!m_socket || isClosed()) return;
    BufferPtr buffer = newFrameBuffer();
    m_reading = true;
    m_socket->async_read_some(
        asio::buffer(buffer->data(), buffer->max_size()),
        [self = shared_from_this(), buffer](const boost::system::error_code& error, size_t bytes) {
            self->firstProcessingCallback(buffer, error, bytes);
        });
    if (!m_timer) {
        m_timer = std::make_shared<AsioTimer>(ioContext());
        m_hostTimeoutArmed = true;
        m_timer->async_wait(TimeType(kHostTimeoutTicks),
                            [self = shared_from_this()](const boost::system::error_code& error) {
                                self->onHostTimeout(error);
                            });
    }
}

void AcceptedTcpInput::firstProcessingCallback(const BufferPtr& buffer,
                                               const boost::system::error_code& error, size_t bytes) {
    m_reading = false;
    if (error) {
        if (error == asio::error::eof && !isClosed()) {
            // The peer sent its last bytes: what was read still goes out.
            m_endOfStream = true;
            if (!sessionRequested()) {
                requestSessionWithSniffed();
            } else {
                flushRecvDataCache();
                finishIfDone();
            }
            return;
        }
        HXLOG_DEBUG("%s first read message failed, error:%u message:%s", logName(), error.value(),
                    error.message().c_str());
        // Nothing was asked for yet, so no session will ever close the
        // socket: its descriptor goes now, not when the creator lets go.
        if (!sessionRequested()) {
            close();
        } else {
            shutdown();
        }
        return;
    }
    if (isClosed()) return;
    buffer->set_size(bytes);
    m_sniffedBytes += bytes;
    m_pendingData.push_back(buffer);

    if (sessionRequested()) {
        flushRecvDataCache();
        return;
    }
    const std::string ruleName = protocolRuleName(buffer);
    if (!ruleName.empty()) {
        createTcpSession({}, ruleName);
        return;
    }
    if (!m_dnsChecker) {
        HXLOG_ERROR("%s dns checker is null.", logName());
        return;
    }
    if (!m_dnsChecker->check(buffer)) {
        // Bytes that start neither a request head nor a ClientHello name no
        // host, however many follow: waiting for the time-out would only
        // delay the flow. A peer that keeps sending without ever completing
        // a request head gets its session as on the time-out, not an
        // ever-growing queue.
        if (m_dnsChecker->isDone() || m_sniffedBytes >= kSniffLimit) {
            HXLOG_DEBUG("%s first bytes unresolved after %zu bytes, this:%p", logName(), m_sniffedBytes,
                        static_cast<void*>(this));
            requestSessionWithSniffed();
            return;
        }
        asioReadResolve();
        return;
    }
    if (onSniffComplete()) return;
    createTcpSession(m_dnsChecker->getHost(), m_dnsChecker->getAppProtocol());
}

void AcceptedTcpInput::onHostTimeout(const boost::system::error_code& error) {
    m_hostTimeoutArmed = false;
    if (error || sessionRequested() || isClosed()) return;
    requestSessionWithSniffed();
}

void AcceptedTcpInput::requestSessionWithSniffed() {
    if (m_dnsChecker) {
        createTcpSession(m_dnsChecker->getHost(), m_dnsChecker->getAppProtocol());
    } else {
        createTcpSession({}, {});
    }
}

void AcceptedTcpInput::createTcpSession(const std::string& first, const std::string& second) {
    if (!m_createTcpSessionCallback) {
        HXLOG_DEBUG("create tcp session failed, session already create. this:%p", static_cast<void*>(this));
        flushRecvDataCache();
        return;
    }
    // Emptied before the call: a connection asks once, even when the
    // creator calls back into it.
    CreateTcpSessionCallback callback = std::move(m_createTcpSessionCallback);
    m_createTcpSessionCallback = nullptr;
    if (m_hostTimeoutArmed && m_timer) {
        m_hostTimeoutArmed = false;
        m_timer->cancel();
    }
    callback(first, second, shared_from_this());
    if (awaitingSession()) {
        readWhileAwaitingSession();
        return;
    }
    if (!startsTransferAfterRequest()) return;
    startTransfer();
}

bool AcceptedTcpInput::awaitingSession() const {
    return sessionRequested() && !lockSession() && !isClosed();
}

void AcceptedTcpInput::readWhileAwaitingSession() {
    // The creator is still deciding where the flow goes (its host being
    // resolved): the connection is read meanwhile, so that a peer that
    // resets or finishes is seen before anything is opened for it.
    if (!m_socket || m_endOfStream || pendingBytes() >= kSniffLimit) return;
    if (m_reading.exchange(true)) return;
    BufferPtr buffer = newFrameBuffer();
    m_socket->async_read_some(
        asio::buffer(buffer->data(), buffer->max_size()),
        [self = shared_from_this(), buffer](const boost::system::error_code& error, size_t bytes) {
            self->onReadWhileAwaitingSession(buffer, error, bytes);
        });
}

void AcceptedTcpInput::onReadWhileAwaitingSession(const BufferPtr& buffer,
                                                  const boost::system::error_code& error, size_t bytes) {
    if (!awaitingSession()) {
        // Decided meanwhile: the read belongs to the flow.
        asioReadMessageCallBack(buffer, error, bytes);
        return;
    }
    m_reading = false;
    if (error) {
        HXLOG_DEBUG("%s peer left while its flow was decided, error:%u message:%s, this:%p", logName(),
                    error.value(), error.message().c_str(), static_cast<void*>(this));
        close();
        return;
    }
    buffer->set_size(bytes);
    m_pendingData.push_back(buffer);
    readWhileAwaitingSession();
}

void AcceptedTcpInput::startTransfer() {
    if (!m_pendingData.empty()) {
        flushRecvDataCache();
    } else if (m_endOfStream) {
        finishIfDone();
    } else {
        postAsioReadFromClient();
    }
}

// --- upstream: local peer -> session ---------------------------------------

BufferPtr AcceptedTcpInput::takeReadBuffer() {
    // The output may still hold the last buffer (it writes from it); then
    // the next read takes a fresh one.
    if (!m_readBuffer || m_readBuffer.use_count() != 1) {
        m_readBuffer = newFrameBuffer();
    } else {
        resetFrameBuffer(*m_readBuffer);
    }
    return m_readBuffer;
}

void AcceptedTcpInput::postAsioReadFromClient() {
    if (m_reading.exchange(true)) return;
    if (!m_socket || isClosed() || m_endOfStream) {
        m_reading = false;
        return;
    }
    BufferPtr buffer = takeReadBuffer();
    m_socket->async_read_some(
        asio::buffer(buffer->data(), buffer->max_size()),
        [self = shared_from_this(), buffer](const boost::system::error_code& error, size_t bytes) {
            self->asioReadMessageCallBack(buffer, error, bytes);
        });
}

void AcceptedTcpInput::asioReadMessageCallBack(const BufferPtr& buffer,
                                               const boost::system::error_code& error, size_t bytes) {
    m_reading = false;
    if (error) {
        if (error == asio::error::eof && !isClosed()) {
            m_endOfStream = true;
            HXLOG_DEBUG("%s peer finished sending, this:%p", logName(), static_cast<void*>(this));
            finishIfDone();
            return;
        }
        if (error == asio::error::operation_aborted && isClosed()) return;
        HXLOG_DEBUG("%s read message failed, error:%u message:%s, this:%p", logName(), error.value(),
                    error.message().c_str(), static_cast<void*>(this));
        releaseSession();
        return;
    }
    buffer->set_size(bytes);
    uploadTcpMessage(buffer);
}

size_t AcceptedTcpInput::uploadTcpMessage(const BufferPtr& buffer) {
    std::shared_ptr<Session> session = lockSession();
    if (isClosed() || !session) {
        HXLOG_DEBUG("redirect up load tcp message failed, share session is released %p",
                    static_cast<void*>(this));
        return 0;
    }
    if (!m_pendingData.empty()) {
        // Behind what waits, never ahead of it.
        m_pendingData.push_back(buffer);
        flushRecvDataCache();
        return 0;
    }
    const size_t taken = offer(session, buffer);
    if (taken < buffer->size()) {
        buffer->advance(taken);
        m_pendingData.push_back(buffer);
        startTimer();
    }
    return taken;
}

size_t AcceptedTcpInput::offer(const std::shared_ptr<Session>& session, const BufferPtr& buffer) {
    m_offering = true;
    size_t taken = 0;
    try {
        taken = uploadToSession(session, buffer);
    } catch (...) {
        m_offering = false;
        throw;
    }
    m_offering = false;
    if (taken != 0) m_awaitingSent = true;
    return taken;
}

void AcceptedTcpInput::flushRecvDataCache() {
    std::shared_ptr<Session> session = lockSession();
    if (isClosed() || !session || m_pendingData.empty()) return;
    size_t done = 0;
    for (const BufferPtr& buffer : m_pendingData) {
        const size_t taken = offer(session, buffer);
        if (taken >= buffer->size()) {
            ++done;
            continue;
        }
        buffer->advance(taken);
        m_retryArmed = false;
        startTimer();
        break;
    }
    // The session may have stopped the flow (and closed this input) from
    // inside the upload.
    for (; done != 0 && !m_pendingData.empty(); --done) m_pendingData.pop_front();
}

void AcceptedTcpInput::finishIfDone() {
    // The end of the peer's stream ends the flow once everything read went
    // out: stopping earlier would cancel the output's last write.
    if (m_endOfStream && m_pendingData.empty() && !m_awaitingSent && !isClosed()) releaseSession();
}

void AcceptedTcpInput::startTimer() {
    if (m_retryArmed || isClosed()) return;
    // Connections whose creator made the session directly never sniffed:
    // their retry timer is made here.
    if (!m_timer) {
        if (!m_socket) return;
        m_timer = std::make_shared<AsioTimer>(ioContext());
    }
    if (!m_timer->isStopped()) {
        m_hostTimeoutArmed = false;
        m_timer->async_wait(
            TimeType(kRetryTicks),
            [self = shared_from_this()](const boost::system::error_code& error) { self->onRetry(error); });
    }
    m_retryArmed = true;
}

void AcceptedTcpInput::onRetry(const boost::system::error_code& error) {
    if (error) return;
    m_retryArmed = false;
    flushRecvDataCache();
}

void AcceptedTcpInput::onOutputSent(size_t bytes, const BufferPtr&) {
    if (m_offering) {
        // Reported from inside the offer that made the write (the userspace
        // stack's output does so): flushing now would offer the queue's
        // front again before the walk took it off, and the offer would then
        // count the write as still unreported.
        if (!m_socket) return;
        asio::post(ioContext(), [self = shared_from_this(), bytes] { self->onOutputSent(bytes, nullptr); });
        return;
    }
    m_awaitingSent = false;
    flushRecvDataCache();
    if (!m_pendingData.empty() || isClosed()) return;
    if (m_endOfStream) {
        finishIfDone();
        return;
    }
    if (m_reading.load()) return;
    // Started from the loop: the output lets go of the buffer it reports
    // once this call returns, and the read can then reuse it.
    m_reading = true;
    asio::post(ioContext(), [self = shared_from_this()] {
        self->m_reading = false;
        self->postAsioReadFromClient();
    });
}

// --- downstream: session -> local peer -------------------------------------

size_t AcceptedTcpInput::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    if (isClosed()) {
        HXLOG_DEBUG("%s send on a closed connection, %zu bytes dropped", logName(),
                    buffer ? buffer->size() : 0);
        return 0;
    }
    if (!buffer || buffer->size() == 0) return 0;
    if (!m_socket) {
        logSendWithoutSocket();
        return 0;
    }
    return queueForClient(buffer);
}

void AcceptedTcpInput::logSendWithoutSocket() {
    HXLOG_DEBUG("redirect async send message failed, share session is released");
}

// --- ending ------------------------------------------------------------------

void AcceptedTcpInput::releaseSession() {
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    try {
        session->stop();
    } catch (const std::bad_weak_ptr& e) {
        HXLOG_ERROR("%s release session failed:%s", logName(), e.what());
    }
}

void AcceptedTcpInput::stopTimer() {
    if (!m_timer) return;
    m_timer->setStopped(true);
    m_timer->cancel();
    m_timer.reset();
    m_hostTimeoutArmed = false;
}

void AcceptedTcpInput::shutdown() {
    stopTimer();
    if (m_socket) {
        boost::system::error_code error;
        // What the output handed over still reaches the peer: a flow stopped
        // because the far side finished has its last bytes queued here.
        m_shutdownAfterSend = isSending();
        m_socket->shutdown(m_shutdownAfterSend ? Socket::shutdown_receive : Socket::shutdown_both, error);
        if (error && error != asio::error::not_connected)
            HXLOG_DEBUG("cancel redirect tcp socket failed:%s", error.message().c_str());
    }
    m_dnsChecker.reset();
    markClosed();
}

void AcceptedTcpInput::onSendChainEnded() {
    if (!m_shutdownAfterSend) return;
    m_shutdownAfterSend = false;
    if (!m_socket) return;
    boost::system::error_code ignored;
    m_socket->shutdown(Socket::shutdown_both, ignored);
}

void AcceptedTcpInput::close() {
    if (m_socket) {
        boost::system::error_code error;
        m_socket->close(error);
        if (error) {
            HXLOG_DEBUG("close redirect tcp socket failed:%s, this:%p", error.message().c_str(),
                        static_cast<void*>(this));
        } else {
            m_socket.reset();
        }
    }
    stopTimer();
    m_dnsChecker.reset();
    m_pendingData.clear();
    m_shutdownAfterSend = false;
    markClosed();
}

void AcceptedTcpInput::cancel() {
    if (!m_socket) return;
    boost::system::error_code error;
    m_socket->shutdown(Socket::shutdown_both, error);
    if (error && error != asio::error::not_connected)
        HXLOG_DEBUG("cancel redirect tcp socket failed:%s, this:%p", error.message().c_str(),
                    static_cast<void*>(this));
}

int AcceptedTcpInput::getNativeHandle() {
    if (!m_socket) {
        HXLOG_ERROR("get socket handle failed, tcp socket is null");
        return -1;
    }
    return static_cast<int>(m_socket->native_handle());
}

std::string AcceptedTcpInput::getName() {
    if (!m_socket || !m_socket->is_open()) return "tcp-closed";
    return "tcp-" + std::to_string(m_socket->native_handle());
}

void AcceptedTcpInput::dropPending(size_t bytes) {
    while (bytes != 0 && !m_pendingData.empty()) {
        BufferPtr& front = m_pendingData.front();
        const size_t n = std::min(bytes, front->size());
        front->advance(n);
        bytes -= n;
        if (front->size() == 0) m_pendingData.pop_front();
    }
}

}  // namespace hxproxy

/*
 * Implements one TCP connection from a local peer as the input of a proxied flow. The destination
 * comes either from a header read off the stream or from the constructor, and the creator's
 * connect callback is asked once whether to accept it. Upstream, each read goes through
 * uploadTcpMessage and offerUpload to the session, and whatever the session does not take waits in
 * m_pendingData. flushRecvDataCache retries it when the flush timer fires or the output reports
 * progress, and a new read starts only when nothing waits and fewer than kMaxUploadsInFlight
 * uploads are unreported. When a session-request callback is installed, the first payload is
 * queued and classified before requestSession hands the host and protocol to the creator.
 * Downstream, send queues buffers through the base class's send chain, and shutdown lets that
 * chain finish while close drops it.
 */
#include "engine/rpc/rpcTcp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/session.h"
#include "engine/tlsparse/dnsChecker.h"

namespace hxproxy {

namespace asio = boost::asio;

namespace {

// Classification of the first payload is off unless the game asks for it.
bool firstPayloadDoneFor(uint32_t gameId) {
    // A game with no switch record counts as having the switch off, so its first payload is passed
    // on without classification.
    std::shared_ptr<GameFunctionSwitchVO> switches =
        ConfigManagerAgg::instance()->getGameFunctionSwitchVO(gameId);
    return !switches || !switches->getProxyModeDNSSwitch();
}

}  // namespace

// A header connection: destination, game id and isGame stay empty until rpcBindRequestProcess
// parses the header.
RpcTcp::RpcTcp() : TcpInputBase("") {}

RpcTcp::RpcTcp(const TcpEndpoint& destination, ConnectCallback callback, uint32_t gameId, uint8_t isGame)
    : TcpInputBase(""),
      m_destination(std::make_shared<TcpEndpoint>(destination)),
      m_connectCallback(std::move(callback)),
      m_gameId(gameId),
      m_isGame(isGame) {}

RpcTcp::~RpcTcp() = default;

asio::io_context* RpcTcp::ioContext() {
    if (!m_socket) return nullptr;
    // The executor's context is cast to io_context, so the socket must belong to an io_context.
    return &static_cast<asio::io_context&>(m_socket->get_executor().context());
}

void RpcTcp::takeSocket(std::shared_ptr<Socket> socket) {
    // remote_endpoint throws when the peer is already gone, before any member changes. Both timers
    // are created only here, so until a socket is taken armDetectionTimer and startFlushTimer do
    // nothing.
    m_peerEndpoint = std::make_shared<TcpEndpoint>(socket->remote_endpoint());
    socket->non_blocking(true);
    boost::system::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    m_socket = std::move(socket);
    m_detectionTimer = std::make_shared<AsioTimer>(*ioContext());
    m_flushTimer = std::make_shared<AsioTimer>(*ioContext());
}

void RpcTcp::initial(std::shared_ptr<Socket> socket, ConnectCallback callback) {
    m_connectCallback = std::move(callback);
    // The switch is looked up with the game id held before it is cleared below, which is 0 for a
    // default-constructed connection.
    m_firstPayloadDone = firstPayloadDoneFor(m_gameId);
    m_gameId = 0;
    m_isGame = 0;
    m_state = kHeaderAwaited;
    m_destination.reset();
    m_header.clear();
    takeSocket(std::move(socket));
    postAsioReadMessageFromRpc();
}

void RpcTcp::setSocket(std::shared_ptr<Socket> socket) {
    // A peer endpoint is set only by takeSocket, so a second socket for the same flow is refused.
    if (m_peerEndpoint) {
        HXLOG_ERROR("out put remote is null, wrong session");
        return;
    }
    m_firstPayloadDone = firstPayloadDoneFor(m_gameId);
    takeSocket(std::move(socket));
    // Asking for the flow needs the peer endpoint, so this comes after takeSocket.
    if (callConnect(m_destination)) {
        m_state = kConnectedByBind;
        startSniffingIfAsked();
        closeIfOrphaned();
        postAsioReadMessageFromRpc();
    } else {
        // A refusal stops any session already attached and closes the connection.
        m_state = kRefused;
        releaseSession();
        shutdown();
    }
}

void RpcTcp::setcreateTcpSessionCallback(CreateTcpSessionCallback callback) {
    m_createTcpSessionCallback = std::move(callback);
}

bool RpcTcp::callConnect(const std::shared_ptr<TcpEndpoint>& destination) {
    // Fails when the callback was already used, no destination is known, or no socket was taken.
    if (!m_connectCallback || !destination || !m_peerEndpoint) return false;
    // Asked once: dropping it here also lets go of the creator.
    ConnectCallback callback = std::move(m_connectCallback);
    m_connectCallback = nullptr;
    // The peer's own port is passed, not the destination's.
    return callback(destination, m_peerEndpoint->port(), m_gameId, m_isGame, shared_from_this());
}

size_t RpcTcp::pendingBytes() const {
    size_t total = 0;
    // Walks the whole queue on each call.
    for (const BufferPtr& buffer : m_pendingData) total += buffer->size();
    return total;
}

// --- reading -----------------------------------------------------------------

BufferPtr RpcTcp::takeReadBuffer() {
    // A slot no one else holds (use_count 1) is reset and reused, and an empty slot gets a new
    // frame buffer. With 3 slots all held by outputs, slot m_nextReadBuffer is replaced instead.
    for (BufferPtr& buffer : m_readBuffers) {
        if (!buffer) {
            buffer = newFrameBuffer();
            return buffer;
        }
        if (buffer.use_count() == 1) {
            resetFrameBuffer(*buffer);
            return buffer;
        }
    }
    // An output still holds every one (a write reported before it let go):
    // a fresh one takes the place of the oldest.
    BufferPtr& slot = m_readBuffers[m_nextReadBuffer];
    // Round robin. With 3 slots, index 2 wraps to 0.
    m_nextReadBuffer = (m_nextReadBuffer + 1) % m_readBuffers.size();
    slot = newFrameBuffer();
    return slot;
}

void RpcTcp::postAsioReadMessageFromRpc() {
    // Keeps at most one read outstanding. Nothing is read without a socket, after close, or after
    // end of stream.
    if (m_reading.load() || !m_socket || isClosed() || m_endOfStream) return;
    BufferPtr buffer = takeReadBuffer();
    m_reading = true;
    if (m_readSource) {
        // Both paths capture self and the buffer, so the connection and the buffer live until the
        // handler runs.
        m_readSource(buffer, [self = shared_from_this(), buffer](const boost::system::error_code& error,
                                                                 size_t bytes) {
            self->asioReadMessageFromRpcCallBack(buffer, error, bytes);
        });
        return;
    }
    m_socket->async_read_some(
        asio::buffer(buffer->data(), buffer->max_size()),
        [self = shared_from_this(), buffer](const boost::system::error_code& error, size_t bytes) {
            self->asioReadMessageFromRpcCallBack(buffer, error, bytes);
        });
}

void RpcTcp::asioReadMessageFromRpcCallBack(const BufferPtr& buffer, const boost::system::error_code& error,
                                            size_t bytes) {
    // Cleared first, so the paths below may post the next read.
    m_reading = false;
    if (error || isClosed()) {
        if (isClosed()) return;
        HXLOG_DEBUG("rpc tcp read message failed, error:%u message:%s", error.value(),
                    error.message().c_str());
        // Before acceptance there is no session to stop, so any error just closes.
        if (m_state == kRefused || m_state == kHeaderAwaited) {
            shutdown();
            return;
        }
        // End of stream with a session, or with none requested, lets the queued bytes drain first.
        // While a session is awaited it falls through to release and shutdown.
        if (error == asio::error::eof && !awaitingSession()) {
            // What was read still goes out before the flow ends.
            m_endOfStream = true;
            finishIfDone();
            return;
        }
        // A peer that leaves before its flow was decided gets nothing opened.
        releaseSession();
        shutdown();
        return;
    }
    buffer->set_size(bytes);
    // Each read while the session callback is still installed and unrequested arms the detection
    // timer again, so the timeout counts from the last read.
    if (m_createTcpSessionCallback && !m_sessionRequested.load()) armDetectionTimer();

    switch (m_state) {
        case kHeaderAwaited:
            // A header that was dropped leaves the state as it was: the
            // bytes behind it are read as the next header.
            while (m_state == kHeaderAwaited && !isClosed() && accumulateHeader(buffer)) {
                // Moved out and cleared before processing, so the next header accumulates afresh
                // while rpcBindRequestProcess reads this one.
                std::vector<uint8_t> header = std::move(m_header);
                m_header.clear();
                rpcBindRequestProcess(header.data(), buffer);
            }
            // Posted in every case; it returns at once if processing closed the connection.
            postAsioReadMessageFromRpc();
            return;
        case kConnectedByHeader:
        case kConnectedByBind:
            // Until the session is requested, reads continue here. After that,
            // readWhileAwaitingSession or the flush path decides.
            if (!m_firstPayloadDone.load()) {
                firstProcessingCallback(buffer);
                // Once the session is asked for, its output drives the reads.
                if (!m_sessionRequested.load()) postAsioReadMessageFromRpc();
            } else if (awaitingSession()) {
                // The session is still being made (its host resolving): the
                // bytes wait in order.
                m_pendingData.push_back(buffer);
                // Reading goes on only while fewer than kMaxFirstPayload bytes wait.
                readWhileAwaitingSession();
            } else {
                uploadTcpMessage(buffer);
                closeIfOrphaned();
                // Reads again only if nothing waits and fewer than kMaxUploadsInFlight uploads are
                // unreported.
                readAheadIfRoom();
            }
            return;
        case kRefused:
            // A refused flow that still sends data is closed.
            shutdown();
            return;
    }
    // No further read is posted from here.
    HXLOG_ERROR("unknow rpc tcp state:%d", static_cast<int>(m_state));
}

size_t RpcTcp::headerSize() const {
    return RpcHeader::kSize;
}

bool RpcTcp::accumulateHeader(const BufferPtr& buffer) {
    const size_t wanted = headerSize();
    // Takes only what the header still lacks, so a header split across reads fills up. If
    // headerSize() is 16, 10 bytes are held and 20 arrive: 6 are taken, 14 stay in the buffer, and
    // true is returned.
    const size_t take = std::min(wanted - m_header.size(), buffer->size());
    m_header.insert(m_header.end(), buffer->c_data(), buffer->c_data() + take);
    buffer->advance(take);
    return m_header.size() == wanted;
}

void RpcTcp::rpcBindRequestProcess(const uint8_t* header, const BufferPtr& rest) {
    RpcHeader parsed;
    // The parse result is not checked; only the action field decides.
    RpcHeader::parse(header, RpcHeader::kSize, parsed);
    // A header whose action is not a connect is logged and dropped, and the state stays
    // kHeaderAwaited.
    if (parsed.action != RpcHeader::kConnect) {
        HXLOG_ERROR("recv unrecognise rpc action:%u key:%u", parsed.action,
                    m_peerEndpoint ? static_cast<unsigned>(m_peerEndpoint->port()) : 0u);
        return;
    }
    // A zero game id in the header falls back to the client's configured one.
    m_gameId = parsed.gameId != 0 ? parsed.gameId : ClientConfigure::instance()->m_gameId;
    m_isGame = parsed.isGame;
    // The destination is always built as an IPv4 address.
    m_destination = std::make_shared<TcpEndpoint>(asio::ip::address_v4(parsed.address), parsed.port);
    if (!callConnect(m_destination)) {
        // Closed now: a peer that waits for the far side to speak first
        // would otherwise hold the connection open for good.
        m_state = kRefused;
        shutdown();
        return;
    }
    // Set before sniffing starts, so later reads take the payload path.
    m_state = kConnectedByHeader;
    startSniffingIfAsked();
    if (rest && rest->size() != 0) {
        HXLOG_DEBUG("tcp delay, gameid:%d, remote:%s:%d", m_gameId,
                    m_destination->address().to_string().c_str(), m_destination->port());
    }
    // Bytes that followed the header in the same read go out now. closeIfOrphaned then ends a flow
    // the creator gave neither a session nor a session callback.
    acceptedWith(rest);
    closeIfOrphaned();
}

void RpcTcp::acceptedWith(const BufferPtr& rest) {
    // Sniffing off: the bytes go straight to the session. Sniffing on: they take the first-payload
    // path.
    if (!rest || rest->size() == 0 || isClosed()) return;
    if (m_firstPayloadDone.load()) {
        uploadTcpMessage(rest);
    } else {
        firstProcessingCallback(rest);
    }
}

void RpcTcp::closeIfOrphaned() {
    // Kept open while a session exists, while a session may still be requested, or after one was
    // requested.
    if (isClosed() || lockSession() || m_createTcpSessionCallback || m_sessionRequested.load()) return;
    HXLOG_DEBUG("rpc tcp flow has no session, closed, this:%p", static_cast<void*>(this));
    shutdown();
}

void RpcTcp::startSniffingIfAsked() {
    // The creator asks for sniffing by installing the session callback in its
    // accept decision, for the game the header named.
    m_firstPayloadDone = !m_createTcpSessionCallback;
    if (m_createTcpSessionCallback) armDetectionTimer();
}

void RpcTcp::firstProcessingCallback(const BufferPtr& buffer) {
    // Queued before anything else, so every byte reaches the session in order, whichever branch
    // follows.
    m_pendingData.push_back(buffer);
    if (lockSession()) {
        flushRecvDataCache();
        return;
    }
    // Already requested: the bytes wait for the session to appear.
    if (m_sessionRequested.load()) return;
    std::string protocol;
    // False means more bytes are needed; the buffer stays queued.
    if (!classify(buffer, protocol)) return;
    m_firstPayloadDone = true;
    if (m_createTcpSessionCallback) requestSession(m_host, protocol);
}

bool RpcTcp::classify(const BufferPtr& buffer, std::string& protocol) {
    m_sniffedBytes += buffer->size();
    // The protocol filter is tried first on every read; a match ends classification and drops the
    // partial parse.
    const std::string name = ProtocolFilter::instance()->match(buffer, 6);
    if (!name.empty()) {
        HXLOG_DEBUG("rpc tcp protocol filter name %s", name.c_str());
        protocol = name;
        m_sniffer.reset();
        return true;
    }
    // The parser lives across reads, and the host it has found so far is copied each time.
    if (!m_sniffer) m_sniffer = std::make_unique<DnsChecker>();
    m_sniffer->check(buffer);
    m_host = m_sniffer->getHost();
    if (!m_sniffer->isDone()) {
        // Gives up after kMaxFirstPayload bytes in total. Reads of 40000 and 30000 bytes without a
        // complete parse reach 70000, which is at least 65536, so the second call returns true
        // with whatever host was found.
        if (m_sniffedBytes < kMaxFirstPayload) return false;
        HXLOG_DEBUG("rpc tcp first payload past %u bytes, session requested with host %s",
                    static_cast<unsigned>(m_sniffedBytes), m_host.c_str());
    }
    protocol = m_sniffer->getSessionProtocol();
    m_sniffer.reset();
    return true;
}

void RpcTcp::requestSession(const std::string& host, const std::string& protocol) {
    // The exchange makes the request happen once, even if the timer and a read race here.
    if (m_sessionRequested.exchange(true) || !m_createTcpSessionCallback) return;
    m_firstPayloadDone = true;
    // Cancelling keeps the detection timer from requesting a second time.
    if (m_detectionTimer) m_detectionTimer->cancel();
    // Asked once: dropping it here also lets go of the creator.
    CreateTcpSessionCallback callback = std::move(m_createTcpSessionCallback);
    m_createTcpSessionCallback = nullptr;
    callback(host, protocol, shared_from_this());
    // The creator may attach the session inside the callback; then the queued bytes go at once.
    // Otherwise they keep waiting while reading continues.
    if (lockSession()) {
        flushRecvDataCache();
    } else {
        closeIfOrphaned();
        readWhileAwaitingSession();
    }
}

bool RpcTcp::awaitingSession() const {
    return m_sessionRequested.load() && !lockSession() && !isClosed();
}

void RpcTcp::readWhileAwaitingSession() {
    // The creator is still deciding where the flow goes: the connection is
    // read meanwhile, so that a peer that resets or finishes is seen before
    // anything is opened for it.
    if (awaitingSession() && pendingBytes() < kMaxFirstPayload) postAsioReadMessageFromRpc();
}

void RpcTcp::armDetectionTimer() {
    // Does nothing before takeSocket or after stopTimers.
    if (!m_detectionTimer || m_detectionTimer->isStopped()) return;
    m_detectionTimer->async_wait(TimeType(kDetectionTicks),
                                 [self = shared_from_this()](const boost::system::error_code& error) {
                                     self->onDetectionTimer(error);
                                 });
}

void RpcTcp::onDetectionTimer(const boost::system::error_code& error) {
    // Cancelled waits and flows already decided are ignored. Otherwise the session is requested
    // with the host seen so far and an empty protocol.
    if (error || isClosed() || m_sessionRequested.load() || !m_createTcpSessionCallback) return;
    requestSession(m_host, {});
}

// --- upstream: peer -> session -------------------------------------------------

size_t RpcTcp::uploadTcpMessage(const BufferPtr& buffer) {
    std::shared_ptr<Session> session = lockSession();
    // Without a session the buffer is logged and not queued, and 0 is returned.
    if (isClosed() || !session) {
        HXLOG_ERROR("rpc up load tcp message failed, share session is released");
        return 0;
    }
    if (!m_pendingData.empty()) {
        // Behind what waits, never ahead of it.
        m_pendingData.push_back(buffer);
        flushRecvDataCache();
        return 0;
    }
    const size_t taken = offerUpload(*session, buffer);
    // A partial take advances the buffer past what went, queues the rest, and lets the flush timer
    // retry.
    if (taken < buffer->size()) {
        buffer->advance(taken);
        m_pendingData.push_back(buffer);
        startFlushTimer();
    }
    return taken;
}

size_t RpcTcp::offerUpload(Session& session, const BufferPtr& buffer) {
    // Counted before the call: an output may report the write from inside it.
    ++m_uploadsInFlight;
    const size_t taken = session.sendToOutput(buffer, {});
    // A refusal (0 taken) undoes the count, unless an output already reported from inside the
    // call.
    if (taken == 0 && m_uploadsInFlight != 0) --m_uploadsInFlight;
    return taken;
}

void RpcTcp::flushRecvDataCache() {
    std::shared_ptr<Session> session = lockSession();
    if (isClosed() || !session) return;
    size_t done = 0;
    bool partial = false;
    for (const BufferPtr& buffer : m_pendingData) {
        // Stops at the first buffer not taken whole. With 3 waiting, the first two taken whole and
        // the third taken 100 of 300: done is 2, the third is advanced by 100, the timer starts,
        // and the first two are popped.
        const size_t taken = offerUpload(*session, buffer);
        if (taken >= buffer->size()) {
            ++done;
            continue;
        }
        buffer->advance(taken);
        partial = true;
        startFlushTimer();
        break;
    }
    // The session may have stopped the flow (and shut this down) meanwhile.
    for (; done != 0 && !m_pendingData.empty(); --done) m_pendingData.pop_front();
    if (partial || isClosed()) return;
    // Once everything has gone, an ended stream finishes; otherwise reading resumes.
    if (m_endOfStream) {
        finishIfDone();
    } else {
        readAheadIfRoom();
    }
}

void RpcTcp::readAheadIfRoom() {
    // A read needs a live session, an empty queue and room for another upload in flight.
    if (m_pendingData.empty() && m_uploadsInFlight < kMaxUploadsInFlight && lockSession())
        postAsioReadMessageFromRpc();
}

void RpcTcp::startFlushTimer() {
    // At most one wait is scheduled at a time, and none after stopTimers.
    if (m_flushScheduled || !m_flushTimer || m_flushTimer->isStopped()) return;
    m_flushScheduled = true;
    m_flushTimer->async_wait(TimeType(kFlushTicks),
                             [self = shared_from_this()](const boost::system::error_code& error) {
                                 // A cancelled wait does nothing; stopTimers resets the flag
                                 // instead.
                                 if (error) return;
                                 self->m_flushScheduled = false;
                                 self->flushRecvDataCache();
                             });
}

void RpcTcp::onOutputSent(size_t bytes, const BufferPtr& buffer) {
    // An empty report is a wake-up after a refusal, not a write.
    if ((bytes != 0 || buffer) && m_uploadsInFlight != 0) --m_uploadsInFlight;
    // Queued bytes go first; finishing or reading waits for them to drain.
    if (!m_pendingData.empty()) {
        flushRecvDataCache();
        return;
    }
    if (isClosed()) return;
    if (m_endOfStream) {
        finishIfDone();
        return;
    }
    // A read is already pending, or the output is still behind.
    if (m_reading.load() || m_uploadsInFlight >= kMaxUploadsInFlight) return;
    asio::io_context* io = ioContext();
    if (!io) return;
    // From the loop: the output lets go of the buffer it reports once this
    // call returns, and the read can then reuse it.
    m_reading = true;
    asio::post(*io, [self = shared_from_this()] {
        self->m_reading = false;
        self->readAheadIfRoom();
    });
}

void RpcTcp::finishIfDone() {
    // Stopping earlier would cancel the output's last write.
    if (m_endOfStream && m_pendingData.empty() && m_uploadsInFlight == 0 && !isClosed()) {
        // Stopping the session comes first, so closeIfOrphaned sees it gone.
        releaseSession();
        closeIfOrphaned();
    }
}

// --- downstream: session -> peer ----------------------------------------------

size_t RpcTcp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    if (isClosed() || !m_socket) {
        HXLOG_DEBUG("send message(length:%u) rpc tcp failed, rpc tcp is close",
                    buffer ? static_cast<unsigned>(buffer->size()) : 0u);
        return 0;
    }
    // An empty or null buffer is accepted as 0 bytes without queuing.
    if (!buffer || buffer->size() == 0) return 0;
    return queueForClient(buffer);
}

void RpcTcp::logSendWithoutSocket() {
    HXLOG_ERROR("nfs async send message failed, share session is released");
}

void RpcTcp::onSendFailed() {
    // A failed write to the peer ends both the session and the connection.
    releaseSession();
    shutdown();
}

void RpcTcp::onSendChainEnded() {
    // Completes a close that shutdown deferred while a write was in flight.
    if (m_closeAfterSend) closeSocket();
}

// --- ending ---------------------------------------------------------------------

void RpcTcp::releaseSession() {
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    // A throwing stop is logged and not propagated, so the teardown that called it goes on.
    try {
        session->stop();
    } catch (const std::exception& error) {
        HXLOG_ERROR("rpc tcp release session failed:%s", error.what());
    }
}

void RpcTcp::stopTimers() {
    // Marked stopped before cancelling, so handlers and later arm calls see the timer as stopped;
    // resetting drops both timers.
    for (std::shared_ptr<AsioTimer>* timer : {&m_detectionTimer, &m_flushTimer}) {
        if (!*timer) continue;
        (*timer)->setStopped(true);
        (*timer)->cancel();
        timer->reset();
    }
    m_flushScheduled = false;
}

void RpcTcp::closeSocket() {
    // Cleared even without a socket, so a later end of the send chain does not close again.
    m_closeAfterSend = false;
    if (!m_socket) return;
    boost::system::error_code error;
    m_socket->close(error);
    if (error) HXLOG_DEBUG("close rpc tcp socket failed:%s", error.message().c_str());
    m_socket.reset();
}

void RpcTcp::shutdown() {
    markClosed();
    stopTimers();
    m_createTcpSessionCallback = nullptr;
    // Waiting uploads are dropped, but the downstream send queue is kept.
    m_pendingData.clear();
    if (!m_socket) return;
    if (isSending()) {
        // What the output handed over still reaches the peer.
        boost::system::error_code ignored;
        // Only receiving stops; the socket closes in onSendChainEnded once the queue is written.
        m_socket->shutdown(Socket::shutdown_receive, ignored);
        m_closeAfterSend = true;
        return;
    }
    closeSocket();
}

void RpcTcp::close() {
    // Unlike shutdown, the send queue is discarded and the socket closes at once.
    markClosed();
    stopTimers();
    m_createTcpSessionCallback = nullptr;
    m_pendingData.clear();
    clearSendQueue();
    closeSocket();
}

void RpcTcp::cancel() {
    if (!m_socket) return;
    boost::system::error_code error;
    // Cancels the socket's outstanding operations; their handlers run with an error.
    m_socket->cancel(error);
    if (error) HXLOG_ERROR("cancel rpc tcp socket failed:%s", error.message().c_str());
}

}  // namespace hxproxy

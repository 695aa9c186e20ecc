/*
 * Implements the TLS datagram output. connectOver opens, binds, protects and connects the stream,
 * and onConnect writes the session header and starts the read loop. Reading alternates two steps:
 * readLength gathers the 2-byte big-endian prefix, then asyncReadMessage and onPayload fill a
 * buffer sized to the record. m_remaining tracks the bytes left and m_reading keeps one read in
 * flight. deliver tells an accept reply from data, which parseDatagram strips before it goes to
 * the session. Sending frames each datagram in head room via writeRecord and writes it through
 * sendMsg and onSent, with m_sendIdle allowing one record at a time.
 */
#include "engine/session/tunnelTlsOverUdp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/session/gameRateLimiter.h"
#include "engine/session/relayDnsTarget.h"
#include "engine/session/session.h"
#include "engine/session/tlsHandshake.h"
#include "engine/session/tunnelDatagram.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using TD = TunnelDatagram;

namespace {

// The largest length a 2-byte prefix can hold; a record of data header plus payload above it
// cannot be framed.
constexpr size_t kMaxRecord = 0xFFFF;

// Completions after cancel or close belong to a transport that is done.
bool endedQuietly(const boost::system::error_code& error, const std::shared_ptr<Handshake>& socket,
                  bool open) {
    // True only for an abort after the stream was reset (cancel) or closed (close); an abort on a
    // live stream still stops the session.
    return error == asio::error::operation_aborted && (!socket || !open);
}

}  // namespace

TunnelTLSOverUdp::TunnelTLSOverUdp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                                   BufferPtr tokenBytes, uint16_t dnsMasqPort)
    : OutputTransportBase(remote, std::vector<uint8_t>(options.data(), options.data() + options.size()),
                          token, std::move(tokenBytes)),
      m_dnsMasqPort(dnsMasqPort) {
    // An endpoint type option overrides the remote's type as the output key; if it occurs more
    // than once, the last one wins.
    m_outputKey = remote.getEndPointType();
    TD::walkOptions(m_options, [this](uint8_t type, std::span<const uint8_t> value) {
        if (type == TD::kOptEndPointType)
            m_outputKey.assign(reinterpret_cast<const char*>(value.data()), value.size());
    });
}

TunnelTLSOverUdp::~TunnelTLSOverUdp() {
    m_socket.reset();
    // Its retry timer must not outlive the flow.
    if (m_rateLimiter) m_rateLimiter->stop();
}

void TunnelTLSOverUdp::enableRateLimit(asio::io_context& io) {
    // Non-tunnel flows get no limiter, and send and deliver then skip the limit checks.
    if (!m_remoteEndpoint.isTunnelType()) return;
    m_rateLimiter = std::make_shared<RateLimiterHandler>();
    m_rateLimiter->init(io, gameRateLimiterManager(m_gameId), m_remoteEndpoint.getProtocol(), {}, {});
}

void TunnelTLSOverUdp::init(asio::io_context& io, const Handshake::Endpoint& relay) {
    enableRateLimit(io);
    connectOver(std::make_shared<TLSHandshake>(io), relay);
}

void TunnelTLSOverUdp::connectOver(std::shared_ptr<Handshake> socket, const Handshake::Endpoint& relay) {
    m_socket = std::move(socket);
    // Opened as IPv4 TCP, so the relay endpoint and any local bind address must be IPv4.
    m_socket->open(tcp::v4());
    ClientConfigure* settings = ClientConfigure::instance();
    if (!settings->m_localAddress.empty())
        m_socket->bind(tcp::endpoint(asio::ip::make_address_v4(settings->m_localAddress), 0));
    if (settings->m_socketProtect)
        settings->m_socketProtect(m_socket->getNativeHandle(), m_remoteEndpoint.getIs4g());
    if (m_remoteEndpoint.isTunnelType()) m_socket->setNoDelay(true);
    // The handler holds a shared pointer to this, so the transport lives at least until the
    // connect completes.
    m_socket->asyncConnect(relay, [self = shared_from_this()](const boost::system::error_code& error) {
        self->onConnect(error);
    });
}

void TunnelTLSOverUdp::onConnect(const boost::system::error_code& error) {
    if (error) {
        // A reset stream means cancel ran during the connect, so the failure is not reported to
        // the session.
        if (!m_socket) return;  // cancelled while connecting
        stopSession();
        HXLOG_DEBUG("udp session connect server failed, code:%d, message:%s, this:%p", error.value(),
                    error.message().c_str(), static_cast<void*>(this));
        return;
    }
    if (!m_socket) return;
    // m_open lets endedQuietly tell a close-driven abort from one on a live stream.
    m_open = true;
    try {
        // The header goes out with a blocking write before the first read is queued, so the relay
        // sees it before any datagram; a failure throws into the catch below.
        sendConnectRequest();
        readLength();
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("tunnel connect send udp msg failed, message:%s, this:%p", e.what(),
                    static_cast<void*>(this));
        stopSession();
    }
}

std::vector<uint8_t> TunnelTLSOverUdp::buildConnectRequest(bool icmp) const {
    TD::RelayToken token;
    // The four token bytes are copied as m_token lies in memory; from tokenBytes at most the first
    // 12 bytes are used, so a 20-byte token contributes 12.
    std::memcpy(token.head.data(), &m_token, 4);
    // A login token shorter than 16 bytes leaves the rest of the field zero.
    if (m_tokenBytes)
        std::memcpy(token.rest.data(), m_tokenBytes->c_data(), std::min<size_t>(m_tokenBytes->size(), 12));
    auto request = TD::buildSessionHeader(token, std::nullopt, m_options,
                                          icmp ? TD::Variant::icmp : TD::Variant::datagram);
    // A header that cannot be built is turned into a BufferException for the caller.
    if (!request) throw BufferException(BufferException::buffer_set_size);
    return std::move(*request);
}

void TunnelTLSOverUdp::sendConnectRequest() {
    if (!m_socket) throw boost::system::system_error(asio::error::bad_descriptor, "write");
    const std::vector<uint8_t> request = buildConnectRequest();
    BufferPtr frame = newFrameBuffer();
    frame->write(request.data(), request.size());
    m_socket->write(asio::const_buffer(frame->c_data(), frame->size()));
}

void TunnelTLSOverUdp::readLength() {
    if (!m_socket || m_reading) return;
    // The 2-byte buffer is allocated once and reused for every prefix.
    if (!m_lengthBuffer) m_lengthBuffer = newBuffer(kLengthPrefix);
    m_lengthRead = 0;
    m_remaining = 0;
    m_reading = true;
    // asyncReadSome may return a single byte; onLength then asks for the rest into the same
    // buffer.
    m_socket->asyncReadSome(
        asio::mutable_buffer(m_lengthBuffer->data(), kLengthPrefix),
        [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
            self->onLength(self->m_lengthBuffer, error, bytes);
        });
}

void TunnelTLSOverUdp::onLength(const BufferPtr& buffer, const boost::system::error_code& error,
                                size_t bytes) {
    // Cleared first so the reads issued below pass the m_reading guard.
    m_reading = false;
    if (error) {
        if (endedQuietly(error, m_socket, m_open)) return;
        stopSession();
        HXLOG_DEBUG("read length failed:%s %d, this:%p, length:%d", error.message().c_str(), error.value(),
                    static_cast<void*>(this), int(bytes));
        return;
    }
    m_lengthRead += bytes;
    // Example: the first read returns 1 byte; the next read starts at offset 1 and asks for 1
    // byte.
    if (m_lengthRead < kLengthPrefix) {
        if (!m_socket) return;
        m_reading = true;
        m_socket->asyncReadSome(
            asio::mutable_buffer(buffer->data() + m_lengthRead, kLengthPrefix - m_lengthRead),
            [self = shared_from_this()](const boost::system::error_code& e, size_t n) {
                self->onLength(self->m_lengthBuffer, e, n);
            });
        return;
    }
    // With the session gone, the loop stops here and no further read is queued.
    if (!lockSession()) return;
    const uint8_t* prefix = buffer->c_data();
    // Big-endian: prefix bytes 0x01 0x2C give a record of 300 bytes.
    m_remaining = uint32_t(prefix[0]) << 8 | prefix[1];
    // Nothing to read for an empty record: it is dropped.
    if (m_remaining == 0) {
        readLength();
        return;
    }
    // The buffer is sized to exactly the record, so asyncReadMessage's room never exceeds what is
    // left of it.
    BufferPtr record = newBuffer(m_remaining);
    asyncReadMessage(std::move(record));
}

void TunnelTLSOverUdp::asyncReadMessage(BufferPtr buffer) {
    // A call while a read is pending does nothing, which keeps one read at a time.
    if (!m_socket || m_reading) return;
    // Between records only a length prefix may come.
    if (m_remaining == 0) {
        readLength();
        return;
    }
    // A missing buffer gets a frame buffer; room is the smaller of its free space and the bytes
    // still expected.
    if (!buffer) buffer = newFrameBuffer();
    const size_t room = std::min<size_t>(buffer->max_size() - buffer->size(), m_remaining);
    // Zero room means the buffer filled before the record ended; the record cannot be completed,
    // so the session stops.
    if (room == 0) {
        HXLOG_ERROR("tls udp read buffer without room, this:%p", static_cast<void*>(this));
        stopSession();
        return;
    }
    m_reading = true;
    uint8_t* at = buffer->data() + buffer->size();
    m_socket->asyncReadSome(asio::mutable_buffer(at, room),
                            [self = shared_from_this(), buffer = std::move(buffer)](
                                const boost::system::error_code& error, size_t bytes) mutable {
                                self->onPayload(std::move(buffer), error, bytes);
                            });
}

void TunnelTLSOverUdp::onPayload(BufferPtr buffer, const boost::system::error_code& error, size_t bytes) {
    m_reading = false;
    if (error) {
        if (endedQuietly(error, m_socket, m_open)) return;
        stopSession();
        HXLOG_TRACE("tls udp read message failed, error:%u message:%s", unsigned(error.value()),
                    error.message().c_str());
        return;
    }
    if (!lockSession()) {
        HXLOG_ERROR("tunnel udp shared session is nullptr");
        return;
    }
    // inc_size counts the bytes just read, so the next read appends after them.
    buffer->inc_size(bytes);
    // Example: a 300-byte record arriving as 200 then 100 bytes leaves m_remaining at 100 after
    // the first read and delivers on the second.
    if (bytes < m_remaining) {
        // The record goes on in the same buffer, which has room for exactly it.
        m_remaining -= uint32_t(bytes);
        asyncReadMessage(std::move(buffer));
        return;
    }
    m_remaining = 0;
    // deliver runs first; readLength then finds m_remaining 0 and m_reading false and starts the
    // next prefix.
    deliver(buffer);
    readLength();
}

void TunnelTLSOverUdp::deliver(BufferPtr& record) {
    const size_t size = record->size();
    const uint8_t* bytes = record->c_data();
    // An accept reply is recognised by its size and first two bytes before any rate limiting.
    // exchange lets only the first accept tell the answer and notify the session; repeats are
    // dropped.
    if (size == TD::kSessionReplySize && bytes[0] == TD::kReplyMarker && bytes[1] == TD::kReplyAccepted) {
        if (!m_established.exchange(true)) {
            tellAnswer(true);
            if (std::shared_ptr<Session> session = lockSession()) {
                session->markRemoteConnected(m_remoteEndpoint.getEndPointType());
                session->notifyOutputConnected();
            }
        }
        return;
    }
    // A download refused by the limiter is dropped, not retried.
    if (m_rateLimiter && !m_rateLimiter->limitDownload(int(size), record)) return;
    // m_peer is reused only while nobody else holds it; otherwise a fresh object keeps a holder's
    // copy from being overwritten.
    if (!m_peer || m_peer.use_count() > 1) m_peer = std::make_shared<sockaddr_union>();
    if (!parseDatagram(record, *m_peer)) return;
    if (std::shared_ptr<Session> session = lockSession()) session->sendToInput(record, m_peer, std::string());
}

bool TunnelTLSOverUdp::parseDatagram(const BufferPtr& datagram, sockaddr_union& source) {
    // Shorter than the minimum data datagram: dropped with no state change.
    if (datagram->size() < TD::kMinDatagram) {
        HXLOG_DEBUG("recv udp buffer error, size:%d, this:%p", int(datagram->size()),
                    static_cast<void*>(this));
        return false;
    }
    TD::DataDatagram data;
    switch (TD::parseDatagram({datagram->c_data(), datagram->size()}, m_remoteEndpoint.isIpv6(), data)) {
        case TD::Kind::sessionReply:
            // A stop status reports refusal if the flow was not yet accepted, and then stops the
            // session.
            if (datagram->c_data()[1] == TD::kReplyStop) {
                // The relay refused the flow (a login it does not know).
                if (!m_established) tellAnswer(false);
                stopSession();
            }
            // Any session reply on the data path clears m_established, so later sends return 0.
            m_established = false;
            return false;
        case TD::Kind::tooShort:
        case TD::Kind::invalid:
            // A malformed record also clears m_established, halting sends without stopping the
            // session.
            m_established = false;
            return false;
        case TD::Kind::data:
            break;
    }
    // restoreDnsPort gets m_dnsMasqPort (0 for none) before the source becomes the peer address.
    restoreDnsPort(data.source, m_dnsMasqPort);
    data.source.toPeer(source);
    // Drops the data header, so the session receives only the payload.
    datagram->advance(data.headerSize);
    return true;
}

size_t TunnelTLSOverUdp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    // Checked in order: stream, acceptance, idle writer, buffer, then the upload limit. Each
    // refusal returns 0 and nothing is queued.
    if (!m_socket || !m_established.load() || !m_sendIdle.load() || !buffer) return 0;
    if (m_rateLimiter && !m_rateLimiter->limitUpload(buffer)) return 0;
    try {
        return sendDatagram(buffer, remote);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), e.code().value());
        stopSession();
        return 0;
    }
}

size_t TunnelTLSOverUdp::sendDatagram(const BufferPtr& buffer,
                                      const std::shared_ptr<EndPointAdapter>& remote) {
    // relayDnsTarget picks the destination and says how many bytes it already prepended; that
    // count goes on so writeRecord restores the buffer fully.
    const RelayDnsTarget target = relayDnsTarget(m_remoteEndpoint, remote, m_dnsMasqPort, m_gameId, *buffer);
    return writeRecord(buffer, target.to.ipv6, target.to.address.data(), target.to.port, target.prefix);
}

size_t TunnelTLSOverUdp::writeRecord(const BufferPtr& buffer, bool ipv6, const uint8_t* address,
                                     uint16_t port, size_t prefixed) {
    const size_t header = TD::dataHeaderSize(ipv6);
    // Example: with an IPv4 header of h bytes, a payload of 65535-h bytes fits and one byte more
    // is refused. The refused buffer is advanced by the caller's prefix, so it returns unchanged.
    if (buffer->size() + header > kMaxRecord) {
        HXLOG_ERROR("tls udp datagram of %zu bytes does not fit a record, this:%p", buffer->size(),
                    static_cast<void*>(this));
        buffer->advance(prefixed);
        return 0;
    }
    try {
        TD::DataAddress to;
        to.ipv6 = ipv6;
        to.port = port;
        std::memcpy(to.address.data(), address, to.addressSize());
        // Header then length go into head room; the length covers header and payload but not
        // itself.
        TD::writeDataHeader(to, 0, 0, 0, buffer->prepend_alloc(header));
        prefixed += header;
        const size_t length = buffer->size();
        uint8_t* prefix = buffer->prepend_alloc(kLengthPrefix);
        prefixed += kLengthPrefix;
        prefix[0] = uint8_t(length >> 8);
        prefix[1] = uint8_t(length);
    } catch (...) {
        buffer->advance(prefixed);
        throw;
    }
    const size_t sent = sendMsg(buffer);
    // The write goes on from the memory captured above; the caller sees its
    // content again.
    buffer->advance(prefixed);
    return sent;
}

size_t TunnelTLSOverUdp::sendMsg(const BufferPtr& buffer) {
    if (!m_socket) {
        HXLOG_ERROR("tunnel tcp async send message failed, share session is released");
        return 0;
    }
    // With m_sendIdle false, send refuses until onSent finishes the whole record.
    m_sendIdle = false;
    // Holding the buffer keeps the bytes the write reads alive after writeRecord advances past the
    // framing.
    m_writing = buffer;
    m_writeNext = buffer->c_data();
    m_writeLeft = buffer->size();
    m_writeTotal = m_writeLeft;
    m_socket->asyncWriteSome(asio::const_buffer(m_writeNext, m_writeLeft),
                             [self = shared_from_this()](const boost::system::error_code& error,
                                                         size_t written) { self->onSent(error, written); });
    // Returns the full record size at once, before any byte is written.
    return m_writeTotal;
}

void TunnelTLSOverUdp::onSent(const boost::system::error_code& error, size_t written) {
    if (error) {
        m_writing.reset();
        if (endedQuietly(error, m_socket, m_open)) return;
        HXLOG_DEBUG("tunnel tcp async send message failed, error code:%d, message:%s, %p", error.value(),
                    error.message().c_str(), static_cast<void*>(this));
        stopSession();
        return;
    }
    // Partial writes continue from where the last one stopped until m_writeLeft reaches 0.
    if (written < m_writeLeft && m_socket) {
        m_writeNext += written;
        m_writeLeft -= written;
        m_socket->asyncWriteSome(asio::const_buffer(m_writeNext, m_writeLeft),
                                 [self = shared_from_this()](const boost::system::error_code& e, size_t n) {
                                     self->onSent(e, n);
                                 });
        return;
    }
    m_writing.reset();
    m_writeLeft = 0;
    m_sendIdle = true;
    // Notifying the session here is how the input learns it may offer the next datagram.
    if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputConnected();
}

void TunnelTLSOverUdp::stopSession() {
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("tcp session is not exist.");
        return;
    }
    session->stop();
}

void TunnelTLSOverUdp::onLoginReplaced() {
    // Without a stream the flow is already done, and nothing is stopped.
    if (!m_socket) return;
    HXLOG_INFO("tls datagram tunnel of a replaced login ends, this:%p", static_cast<void*>(this));
    stopSession();
}

size_t TunnelTLSOverUdp::recv(const BufferPtr& buffer) {
    if (!m_socket || !buffer) {
        HXLOG_TRACE("recv message failed, tcp socket is null");
        return 0;
    }
    // A blocking receive straight from the TLS stream into the buffer's whole capacity, outside
    // the record framing.
    const size_t bytes = m_socket->receive(asio::mutable_buffer(buffer->data(), buffer->max_size()));
    buffer->set_size(bytes);
    return bytes;
}

void TunnelTLSOverUdp::asyncSend(BufferPtr buffer, IoHandler handler) {
    if (!m_socket || !m_established.load() || !buffer) {
        HXLOG_TRACE("async send message failed, tcp socket is null");
        return;
    }
    const asio::const_buffer content(buffer->c_data(), buffer->size());
    // The lambda keeps the buffer and this alive until the write completes; m_sendIdle is not
    // touched on this path.
    m_socket->asyncWriteSome(
        content, [self = shared_from_this(), buffer = std::move(buffer), handler = std::move(handler)](
                     const boost::system::error_code& error, size_t bytes) { handler(error, bytes); });
}

void TunnelTLSOverUdp::asyncRecv(BufferPtr, IoHandler) {
    // Does nothing more; the handler is dropped without being called.
    HXLOG_TRACE("async recv message failed, tcp socket is null");
}

void TunnelTLSOverUdp::cancel() {
    if (m_socket) {
        try {
            // Shutdown errors are only logged, so the reset below always happens.
            m_socket->shutdown(Handshake::kShutdownBoth);
        } catch (const std::exception& e) {
            HXLOG_DEBUG("cancel tcp socket failed:%s, this:%p", e.what(), static_cast<void*>(this));
        }
        // Pending operations keep the stream alive until they complete.
        m_socket.reset();
    }
    m_established = false;
}

void TunnelTLSOverUdp::close() {
    if (m_socket) m_socket->close();
    // With m_open false, aborted completions after close end quietly.
    m_open = false;
    m_established = false;
}

int TunnelTLSOverUdp::getNativeHandle() {
    // -1 when there is no stream.
    return m_socket ? m_socket->getNativeHandle() : -1;
}

}  // namespace hxproxy

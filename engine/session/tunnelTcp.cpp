/*
 * Implements TunnelTcp. The constructor reads the options (output key, and the 8-byte session tag
 * that turns on scrambling). init arms the time-outs, opens an IPv4 socket, protects and binds it,
 * and starts connecting. On connect, the request is written with a blocking write, the session is
 * told the output connected, and reading starts. Until the reply is complete, each read goes
 * through takeReply, which gathers the 14 reply bytes across reads into m_reply. An accepted reply
 * sets m_established, keeps the session id and forwards any bytes behind it. After that, reads are
 * unscrambled and handed to the input, and onInputSent starts the next read through the rate
 * limiter.
 */
#include "engine/session/tunnelTcp.h"

#include <arpa/inet.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/handshake.h"
#include "engine/session/session.h"
#include "engine/session/tcpHandshake.h"
#include "engine/session/tunnelDatagram.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Option type bytes in the TLV option list: 10 carries the output key as text, 8 the session tag.
constexpr uint8_t kOptionEndPointType = 10;
constexpr uint8_t kOptionSessionTag = 8;

}  // namespace

TunnelTcp::TunnelTcp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                     BufferPtr tokenBytes)
    : StreamTunnel("tunnel tcp", ScrambleAt::take, remote, std::vector<uint8_t>{}, token,
                   std::move(tokenBytes)) {
    // The default key; option 10 in parseOptions can replace it.
    m_outputKey = remote.getEndPointType();
    // May be null; init checks it before reading the nodelay setting.
    m_sessionConfig = ConfigManagerAgg::instance()->getGameSessionConfigVO(m_gameId);
    parseOptions(options);
}

TunnelTcp::~TunnelTcp() {
    releaseTimers();
}

// Each entry is a type byte, a length byte and the value. For example, 0A 03 'a' 'b' 'c' 08 08
// followed by eight key bytes sets the key to "abc", moves on 5 bytes, then takes the 8-byte tag.
// When an entry repeats, the last one wins.
void TunnelTcp::parseOptions(const OptionInfo& options) {
    m_options.assign(options.data(), options.data() + options.size());
    // Option lists stay below 256 bytes; the walk never reads past the end.
    const uint8_t* p = m_options.data();
    size_t remaining = m_options.size();
    while (remaining >= 2) {
        const uint8_t type = p[0];
        const size_t length = p[1];
        // remaining is at least 2 here, so the subtraction cannot wrap. An entry whose length runs
        // past the end stops the walk, and later entries are ignored.
        if (length > remaining - 2) break;
        const uint8_t* value = p + 2;
        if (type == kOptionEndPointType) {
            m_outputKey.assign(reinterpret_cast<const char*>(value), length);
        } else if (type == kOptionSessionTag && length == 8) {
            StreamScrambler::Key key;
            std::memcpy(key.data(), value, 8);
            // Send and receive each get a scrambler built from the same key.
            m_sendScrambler = StreamScrambler(key);
            m_recvScrambler = StreamScrambler(key);
            m_scramble = true;
        }
        p += 2 + length;
        remaining -= 2 + length;
    }
}

void TunnelTcp::armConnectTimeout(asio::io_context& io) {
    armReplyTimeout(io);
    m_wakeUpTimer = std::make_shared<AsioTimer>(io);
}

// The rate limiter and the time-outs are set up before the socket exists. The socket is IPv4 only.
// The game's protect hook sees the handle before bind and connect. make_address_v4 throws on a
// bind address that is not dotted IPv4.
void TunnelTcp::init(asio::io_context& io, const Handshake::Endpoint& relay) {
    enableRateLimit(io);
    armConnectTimeout(io);
    m_socket = std::make_shared<TCPHandshake>(io);
    m_socket->open(tcp::v4());

    const ClientConfig& game = ClientConfigure::instance()->getClientConfig(m_gameId);
    if (game.m_socketProtect) game.m_socketProtect(m_socket->getNativeHandle(), m_remoteEndpoint.getIs4g());
    const std::string& bindAddress = ClientConfigure::instance()->m_localAddress;
    if (!bindAddress.empty()) m_socket->bind(tcp::endpoint(asio::ip::make_address_v4(bindAddress), 0));
    // Nodelay is set only for tunnel-type destinations whose game config asks for it; a null
    // config leaves it off.
    if (m_remoteEndpoint.isTunnelType() && m_sessionConfig && m_sessionConfig->isNodelay())
        m_socket->setNoDelay(true);
    unusedOperation();
    asyncConnect(relay);
}

void TunnelTcp::asyncConnect(const Handshake::Endpoint& relay) {
    if (!m_socket) {
        HXLOG_ERROR("async connect to %s failed, tcp socket is null", relay.address().to_string().c_str());
        return;
    }
    // The shared_from_this capture keeps the tunnel alive until the connect handler has run.
    m_socket->asyncConnect(relay, [self = shared_from_this()](const boost::system::error_code& error) {
        self->onConnect(error);
    });
}

void TunnelTcp::onConnect(const boost::system::error_code& error) {
    if (error) {
        // Closed while connecting (or timed out, which already said so).
        if (error == asio::error::operation_aborted && (!m_socket || m_closeReason != 0)) return;
        // An earlier reason is kept; only an otherwise unexplained failure is called a connect
        // failure.
        if (m_closeReason == 0) m_closeReason = kCloseConnectFailed;
        HXLOG_DEBUG("tcp session connect to server failed, code:%d, message:%s", error.value(),
                    error.message().c_str());
        stopSession();
        return;
    }
    // A connect that completes after close or a recorded failure does nothing.
    if (!m_socket || m_closeReason != 0) return;
    m_open = true;
    try {
        // The request is written synchronously before the first read, so the relay always sees it
        // ahead of any flow bytes; if the write fails, the session stops.
        sendConnectRequest();
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send tcp msg failed, message:%s", e.what());
        stopSession();
        return;
    }
    if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputConnected();
    asyncReadMessage({});
}

// The token's first four bytes are m_token in memory order. An address is included only when the
// destination text parses as dotted IPv4; a domain name leaves it out. A session id goes in only
// after an earlier accepted reply has set m_sessionId. If the builder fails, a BufferException is
// thrown.
std::vector<uint8_t> TunnelTcp::buildConnectRequest() const {
    TunnelDatagram::RelayToken token;
    std::memcpy(token.head.data(), &m_token, 4);
    // A login token shorter than 16 bytes leaves the rest of the field zero.
    if (m_tokenBytes)
        std::memcpy(token.rest.data(), m_tokenBytes->c_data(), std::min<size_t>(m_tokenBytes->size(), 12));
    std::optional<uint32_t> address;
    in_addr parsed{};
    if (inet_pton(AF_INET, m_remoteEndpoint.getAddressString().c_str(), &parsed) == 1)
        address = parsed.s_addr;
    std::optional<TunnelDatagram::SessionId> sessionId;
    if (m_sessionId != -1) sessionId = m_sessionIdBytes;
    auto request = TunnelDatagram::buildTcpConnectHeader(token, address, m_remoteEndpoint.getPort(),
                                                         sessionId, m_options);
    if (!request) throw BufferException(BufferException::buffer_set_size);
    return std::move(*request);
}

void TunnelTcp::sendConnectRequest() {
    if (!m_socket) throw boost::system::system_error(asio::error::bad_descriptor, "write");
    const std::vector<uint8_t> request = buildConnectRequest();
    m_socket->write(asio::const_buffer(request.data(), request.size()));
}

// Before the reply is accepted, or without a socket or buffer, the write is skipped and handler is
// never called. The lambda holds buffer so its bytes stay valid until the write completes.
void TunnelTcp::asyncSend(BufferPtr buffer, IoHandler handler) {
    if (!m_socket || !m_established.load() || !buffer) {
        HXLOG_TRACE("async send message failed, tcp socket is null");
        return;
    }
    try {
        const asio::const_buffer content(buffer->c_data(), buffer->size());
        m_socket->asyncWriteSome(
            content, [self = shared_from_this(), buffer = std::move(buffer), handler = std::move(handler)](
                         const boost::system::error_code& error, size_t bytes) { handler(error, bytes); });
    } catch (const std::exception& e) {
        HXLOG_ERROR("TunnelTcp::asyncSend, messgge:%s", e.what());
    }
}

void TunnelTcp::onRead(const BufferPtr& buffer, const boost::system::error_code& error, size_t bytes) {
    // A read that fails with no error but after m_open was cleared still stops the session.
    if (error || !m_open.load()) {
        if (error == asio::error::operation_aborted && !m_open.load()) return;
        HXLOG_DEBUG("tunnel tcp read message failed, error:%u message:%s, this:%p",
                    static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<void*>(this));
        // The relay ended the connection instead of answering the request.
        if (error && error != asio::error::operation_aborted && !m_established.load() && m_closeReason == 0)
            tellAnswer(false);
        stopSession();
        return;
    }
    BufferPtr data = buffer;
    // The buffer's size becomes the count actually read.
    data->set_size(bytes);
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("tunnel tcp shared session is nullptr");
        return;
    }
    // Before acceptance, each read feeds takeReply. For example, a reply arriving as 6 and then 8
    // bytes gives incomplete, then a second read into the same buffer, then the result.
    if (!m_established.load()) {
        switch (takeReply(data)) {
            case Reply::incomplete:
                startRead(std::move(data));
                return;
            case Reply::accepted:
                onReplyAccepted(data);
                return;
            case Reply::unreachable:
                HXLOG_ERROR("tunnel tcp CONN_ERR_CODE_REMOTE_CONNECT_FAILED! %p m_remote:%s",
                            static_cast<void*>(this), m_remoteEndpoint.toString().c_str());
                m_closeReason = kCloseRemoteUnreachable;
                // The relay did answer, so the answer is reported, but it says the destination
                // could not be reached; the session is stopped directly.
                tellAnswer(true);
                session->stop();
                return;
            case Reply::failed:
                HXLOG_ERROR("tunnel tcp CONN_ERR_CODE_NODE_HANDSHAKE_FAILED! %p m_remote:%s",
                            static_cast<void*>(this), m_remoteEndpoint.toString().c_str());
                onRefused();
                return;
        }
    }
    // Received bytes are unscrambled in place before the input sees them.
    if (m_scramble) m_recvScrambler.apply(data->data(), data->size());
    // The next read starts when the input hands the buffer back.
    session->sendToInput(data, {}, std::string());
}

// Copies only the bytes still missing and advances the buffer past them, so any bytes behind the
// reply stay in it. For example, a 20-byte read with nothing gathered takes 14 bytes and leaves 6.
// An empty buffer with nothing gathered gives incomplete. An unreachable reply has 3, 0, 7 in
// bytes 1 to 3.
TunnelTcp::Reply TunnelTcp::takeReply(const BufferPtr& buffer) {
    const size_t n = std::min(m_reply.size() - m_replySize, buffer->size());
    std::memcpy(m_reply.data() + m_replySize, buffer->c_data(), n);
    buffer->advance(n);
    m_replySize += n;
    // A first byte other than the marker can never become a reply.
    if (m_replySize > 0 && m_reply[0] != TunnelDatagram::kReplyMarker) return Reply::failed;
    if (m_replySize < m_reply.size()) return Reply::incomplete;
    if (m_reply[1] == TunnelDatagram::kReplyAccepted) return Reply::accepted;
    if (m_reply[1] == 3 && m_reply[2] == 0 && m_reply[3] == 7) return Reply::unreachable;
    return Reply::failed;
}

void TunnelTcp::onRefused() {
    m_closeReason = kCloseHandshakeFailed;
    tellAnswer(false);
    stopSession();
}

// Bytes 10 to 13 of the reply are copied raw into m_sessionIdBytes and m_sessionId, which the next
// connect request reuses. No further step is taken if the output or the session closed meanwhile.
void TunnelTcp::onReplyAccepted(const BufferPtr& buffer) {
    m_established = true;
    cancelReplyTimeout();
    tellAnswer(true);
    std::memcpy(m_sessionIdBytes.data(), m_reply.data() + 10, 4);
    std::memcpy(&m_sessionId, m_sessionIdBytes.data(), 4);
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    session->notifyOutputConnected();
    if (!m_open.load() || session->isClosed()) return;
    // A server that speaks first may have its bytes behind the reply.
    if (buffer->size() != 0) {
        if (m_scramble) m_recvScrambler.apply(buffer->data(), buffer->size());
        session->sendToInput(buffer, {}, std::string());
        return;
    }
    startRead(buffer);
}

// Starts gathering afresh, and requires at least 14 bytes, so takeReply cannot return incomplete
// here. Returns false only when the reply was accepted and bytes behind it went on to the input.
bool TunnelTcp::parseConnectReply(const BufferPtr& buffer) {
    if (!buffer || buffer->size() < m_reply.size()) return false;
    m_replySize = 0;
    switch (takeReply(buffer)) {
        case Reply::accepted:
            onReplyAccepted(buffer);
            return buffer->size() == 0;
        case Reply::unreachable:
            m_closeReason = kCloseRemoteUnreachable;
            tellAnswer(true);
            break;
        default:
            onRefused();
            return true;
    }
    stopSession();
    return true;
}

// Ignored before acceptance. A null buffer is replaced by a fresh frame buffer. When limitDownload
// returns false, no read is started here.
void TunnelTcp::onInputSent(size_t bytes, BufferPtr buffer) {
    if (!m_established.load()) return;
    if (!buffer) buffer = newFrameBuffer();
    if (m_rateLimiter && !m_rateLimiter->limitDownload(static_cast<int>(bytes), buffer)) return;
    asyncReadMessage(std::move(buffer));
}

// If shutdown throws, the socket is dropped. Clearing m_established makes asyncSend and takesData
// refuse further data.
void TunnelTcp::cancel() {
    if (m_socket) {
        try {
            m_socket->shutdown(Handshake::kShutdownBoth);
        } catch (const std::exception& e) {
            HXLOG_DEBUG("cancel tcp socket failed:%s, this:%p", e.what(), static_cast<void*>(this));
            m_socket.reset();
        }
    }
    m_established = false;
    cancelReplyTimeout();
}

// The wake-up timer is marked stopped before it is cancelled, then released.
void TunnelTcp::releaseTimers() {
    releaseReplyTimeout();
    if (m_wakeUpTimer) {
        m_wakeUpTimer->setStopped(true);
        m_wakeUpTimer->cancel();
        m_wakeUpTimer.reset();
    }
    m_wakeUpArmed = false;
}

void TunnelTcp::releaseSendState() {
    dropWaitingWrites();
    releaseTimers();
    m_open = false;
    m_established = false;
}

// Acts only on flows the checker counts as target TLS flows. Without a domain on the destination,
// the name comes from the reverse lookup of its IP.
void TunnelTcp::reportFailedTlsVisit() {
    auto* checker = DnsPollutionChecker::instance();
    auto remote = std::make_shared<EndPointAdapter>(m_remoteEndpoint);
    const std::string name = remote->getDomain();
    if (!checker->isTargetTlsFlow(remote, name)) return;
    const std::string domain =
        name.empty() ? DnsResIpToDomain::instance()->getDomain(remote->getAddressString()) : name;
    checker->reportEndpointEvent("tls_visit_failed", domain, remote, 0);
    checker->triggerAntiDnsPollution(DnsPollutionChecker::kVisitFailed);
}

void TunnelTcp::close() {
    if (m_socket) {
        // A listed name whose TLS flow failed may be resolved wrongly.
        if (m_closeReason != 0) reportFailedTlsVisit();
        // m_socket is cleared before cancel, so the aborted handlers that follow find no socket
        // and return quietly, as onConnect does.
        std::shared_ptr<Handshake> socket = std::move(m_socket);
        try {
            socket->cancel();
        } catch (const std::exception& e) {
            HXLOG_DEBUG("cancel tcp socket failed:%s, this:%p", e.what(), static_cast<void*>(this));
        }
        socket->close();
    }
    releaseSendState();
}

// Returns -1 when there is no socket.
int TunnelTcp::getNativeHandle() {
    return m_socket ? m_socket->getNativeHandle() : -1;
}

// On a missing socket or an endpoint error, returns an empty text and sets port to 0.
std::string TunnelTcp::localText(uint16_t& port) {
    port = 0;
    if (!m_socket) {
        HXLOG_ERROR("get local end point tcp socket is null");
        return {};
    }
    try {
        const tcp::endpoint local = m_socket->getLocalEndpoint();
        port = local.port();
        return local.address().to_string();
    } catch (const std::exception& e) {
        HXLOG_ERROR("tunnel tcp get remote address failed, message:%s", e.what());
        return {};
    }
}

// Same contract as localText, for the relay's end of the connection.
std::string TunnelTcp::peerText(uint16_t& port) {
    port = 0;
    if (!m_socket) {
        HXLOG_ERROR("get tunnel tcp remote point socket is null");
        return {};
    }
    try {
        const tcp::endpoint peer = m_socket->getRemoteEndpoint();
        port = peer.port();
        return peer.address().to_string();
    } catch (const std::exception& e) {
        HXLOG_ERROR("tunnel tcp get remote address failed, message:%s", e.what());
        return {};
    }
}

// Gives "tcp:local|localPort|peer|peerPort", or just "tcp:" without a socket.
std::string TunnelTcp::toString() {
    if (!m_socket) return "tcp:";
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
    const std::string local = localText(localPort);
    const std::string peer = peerText(peerPort);
    return "tcp:" + local + "|" + std::to_string(localPort) + "|" + peer + "|" + std::to_string(peerPort);
}

}  // namespace hxproxy

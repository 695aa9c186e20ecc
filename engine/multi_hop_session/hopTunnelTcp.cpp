/*
 * Runs one TCP flow's connection to a relay. setUpStream connects over TCP or TLS, onConnect
 * queues the connect frame and starts reading, takeReply assembles the DataAck frame over as many
 * reads as it takes, and onReadDone turns that reply into acceptance or an end reason. After
 * acceptance every read goes through deliver to the session's input, and the input hands the
 * buffer back through onInputSent to start the next read, which the download rate limit can hold.
 * m_open means the socket is connected and m_acked means the relay accepted; close clears both,
 * and asyncSend, onInputSent and takesData depend on them.
 */
#include "engine/multi_hop_session/hopTunnelTcp.h"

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
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/common/scramblePayload.h"
#include "engine/session/session.h"
#include "engine/session/tcpHandshake.h"
#include "engine/session/tlsHandshake.h"
#include "proto/dataChannel.pb.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

HopTunnelTcp::HopTunnelTcp(const PbOptionInfo& option, const EndPointAdapter& remote)
    : StreamTunnel("hop tunnel tcp", ScrambleAt::queue, remote), m_optionInfo(option) {
    m_outputKey = remote.getEndPointType();
    if (m_optionInfo.hasSessionTag()) {
        const std::string tag = m_optionInfo.getSessionTag();
        StreamScrambler::Key key{};
        // The key is filled from the session tag's first bytes: a shorter tag leaves the rest of
        // the key zero, and a longer one is cut at the key size.
        std::memcpy(key.data(), tag.data(), std::min(tag.size(), key.size()));
        // The send and receive scramblers start from the same key, but each keeps its own
        // position, as the destructor's log shows.
        m_sendScrambler = StreamScrambler(key);
        m_recvScrambler = StreamScrambler(key);
        m_scramble = true;
    }
    m_sessionConfig = ConfigManagerAgg::instance()->getGameSessionConfigVO(m_gameId);
}

HopTunnelTcp::~HopTunnelTcp() {
    HXLOG_DEBUG("m_scrambleSentPos: %ld, m_scrambleRecvPos: %ld", long(m_sendScrambler.position()),
                long(m_recvScrambler.position()));
    if (m_wakeUpTimer) {
        m_wakeUpTimer->setStopped(true);
        m_wakeUpTimer->cancel();
    }
}

void HopTunnelTcp::setUpRateLimiter(asio::io_context& io) {
    m_wakeUpTimer = std::make_shared<AsioTimer>(io);
    enableRateLimit(io);
}

void HopTunnelTcp::init(asio::io_context& io, const Handshake::Endpoint& relay) {
    setUpStream(io, relay, false);
}

void HopTunnelTcp::initTls(asio::io_context& io, const Handshake::Endpoint& relay) {
    m_tlsMode = true;
    setUpStream(io, relay, true);
}

void HopTunnelTcp::setUpStream(asio::io_context& io, const Handshake::Endpoint& relay, bool tls) {
    setUpRateLimiter(io);
    // Armed before the socket is even opened, so the limit runs from this point.
    armReplyTimeout(io);
    if (tls) {
        m_socket = std::make_shared<TLSHandshake>(io);
    } else {
        m_socket = std::make_shared<TCPHandshake>(io);
    }
    m_socket->open(relay.address().is_v6() ? tcp::v6() : tcp::v4());

    ClientConfigure* settings = ClientConfigure::instance();
    const auto& protect =
        tls ? settings->m_socketProtect : settings->getClientConfig(m_gameId).m_socketProtect;
    if (protect) protect(m_socket->getNativeHandle(), m_remoteEndpoint.getIs4g());
    if (!settings->m_localAddress.empty())
        m_socket->bind(tcp::endpoint(asio::ip::make_address(settings->m_localAddress), 0));
    // No-delay is set only for tunnel-type remotes: always over TLS, and over plain TCP only when
    // the game's session config asks for it.
    if (m_remoteEndpoint.isTunnelType() && (tls || (m_sessionConfig && m_sessionConfig->isNodelay())))
        m_socket->setNoDelay(true);
    // The callback holds a shared pointer to the tunnel, keeping it alive until the connect
    // completes, which is why the tunnel must be created shared.
    m_socket->asyncConnect(relay, [self = shared_from_this()](const boost::system::error_code& error) {
        self->onConnect(error);
    });
}

void HopTunnelTcp::open(const Handshake::Endpoint& endpoint) {
    if (!m_socket) {
        HXLOG_ERROR("open tcp client failed");
        return;
    }
    m_socket->open(endpoint.address().is_v6() ? tcp::v6() : tcp::v4());
}

void HopTunnelTcp::bind(const Handshake::Endpoint& endpoint) {
    if (!m_socket) {
        HXLOG_ERROR("bind to %s failed, tcp socket is null", endpoint.address().to_string().c_str());
        return;
    }
    m_socket->bind(endpoint);
}

void HopTunnelTcp::connect(const Handshake::Endpoint& endpoint) {
    if (!m_socket) {
        HXLOG_ERROR("connect to %s failed, tcp socket is null", endpoint.address().to_string().c_str());
        return;
    }
    m_socket->connect(endpoint);
}

void HopTunnelTcp::onConnect(const boost::system::error_code& error) {
    if (error) {
        // Closed while connecting, or timed out, which already said so.
        if (error == asio::error::operation_aborted && (!m_socket || m_closeReason != 0)) return;
        HXLOG_DEBUG("tcp session connect to server failed, code:%d, message:%s", error.value(),
                    error.message().c_str());
        endFlow(kEndConnectFailed);
        return;
    }
    if (!m_socket) return;
    // Set before the connect frame is queued; takesData reads it, so plain-TCP data can queue
    // behind that frame from here on.
    m_open = true;
    try {
        sendConnectRequest();
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send tcp msg failed, message:%s", e.what());
        // A connect frame over 65535 bytes ends up here through the throw in sendConnectRequest.
        stopSession();
        return;
    }
    if (!m_socket) return;
    // The session is told of the connection now, and told again in onReadDone once the relay
    // accepts.
    if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputConnected();
    // This first read waits for the DataAck.
    asyncReadMessage({});
}

void HopTunnelTcp::sendConnectRequest() {
    // The connect frame goes as the clear type over TLS and as the scrambled type over plain TCP.
    const uint8_t type = m_tlsMode ? HopFrame::kTypeClear : HopFrame::kTypeScrambled;
    BufferPtr frame = HopFrame::build(m_optionInfo.serialize(), type);
    if (!frame) throw boost::system::system_error(asio::error::message_size, "connect frame");
    // Ahead of any data: nothing can have been queued before the connection.
    enqueue({frame, frame->size(), false});
}

void HopTunnelTcp::asyncSend(BufferPtr buffer, IoHandler handler) {
    // Nothing is written before the relay accepts or once the socket is gone, and the handler is
    // not called in that case.
    if (!m_socket || !m_acked.load() || !buffer) {
        HXLOG_TRACE("async send message failed, tcp socket is null");
        return;
    }
    const asio::const_buffer content(buffer->c_data(), buffer->size());
    m_socket->asyncWriteSome(
        content, [self = shared_from_this(), buffer = std::move(buffer), handler = std::move(handler)](
                     const boost::system::error_code& error, size_t bytes) { handler(error, bytes); });
}

void HopTunnelTcp::onReadDone(const boost::system::error_code& error, size_t count) {
    if (error || !m_open.load()) {
        // An abort after close is expected and stays silent; any other error, or a read finishing
        // after close, stops the session.
        if (error == asio::error::operation_aborted && !m_open.load()) return;
        HXLOG_DEBUG("hop tunnel tcp read message failed, error:%u message:%s, this:%p",
                    static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<void*>(this));
        stopSession();
        return;
    }
    BufferPtr buffer = m_readBuffer;
    buffer->set_size(count);
    if (!lockSession()) {
        HXLOG_ERROR("tunnel tcp shared session is nullptr");
        return;
    }
    if (m_acked.load()) {
        deliver(buffer);
        return;
    }
    // Only the first read before the reply is compared with the header size, and only to log it.
    if (m_firstRead && count < HopFrame::kHeaderSize) HXLOG_DEBUG("invaild tcp header length:%d", int(count));
    m_firstRead = false;
    switch (takeReply(buffer)) {
        case Reply::incomplete:
            // Its bytes have already moved into m_reply, so the same buffer is reused for the next
            // read.
            startRead(std::move(buffer));
            return;
        case Reply::invalid:
            HXLOG_ERROR(
                "hop tunnel tcp CONN_ERR_CODE_REMOTE_CONNECT_FAILED! invaild tcp header! %p m_remote:%s",
                static_cast<void*>(this), remoteText().c_str());
            endFlow(kEndHandshakeFailed);
            return;
        case Reply::refused:
            HXLOG_ERROR("hop tunnel tcp CONN_ERR_CODE_NODE_HANDSHAKE_FAILED! %p m_remote:%s",
                        static_cast<void*>(this), remoteText().c_str());
            endFlow(kEndHandshakeFailed);
            return;
        case Reply::destinationFailed:
            HXLOG_ERROR("hop tunnel tcp CONN_ERR_CODE_REMOTE_CONNECT_FAILED! %p m_remote:%s",
                        static_cast<void*>(this), remoteText().c_str());
            endFlow(kEndDestinationFailed);
            return;
        case Reply::accepted:
            break;
    }
    m_acked = true;
    // The reply has arrived, so the time-out must no longer fire.
    cancelReplyTimeout();
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    session->notifyOutputConnected();
    // The flow can close during notifyOutputConnected, so both are checked again.
    if (!m_open.load() || session->isClosed()) return;
    // A server that speaks first may have its bytes behind the reply.
    if (buffer->size() != 0) {
        // deliver passes on whatever takeReply left after the frame.
        deliver(buffer);
        return;
    }
    startRead(std::move(buffer));
}

HopTunnelTcp::Reply HopTunnelTcp::takeReply(const BufferPtr& buffer) {
    // A reply may come in pieces: take what the frame still lacks, no more.
    for (;;) {
        size_t want = HopFrame::kHeaderSize;
        // Once the header is in, the announced payload length is added to what is wanted.
        if (m_reply.size() >= HopFrame::kHeaderSize) want += size_t(m_reply[4]) << 8 | m_reply[5];
        // At most what the frame still lacks is taken, so data after the reply stays in the
        // buffer. Example: 4 bytes arrive first, so want is 6, all 4 are taken, and the result is
        // incomplete. Next, 10 bytes arrive with length 2: 2 bytes complete the header, the loop
        // comes round with want 8, takes 2 more and breaks, leaving 6 bytes for deliver.
        const size_t n = std::min(want - m_reply.size(), buffer->size());
        m_reply.insert(m_reply.end(), buffer->c_data(), buffer->c_data() + n);
        buffer->advance(n);
        const size_t magic = std::min<size_t>(m_reply.size(), 3);
        static constexpr uint8_t kMagic[3] = {HopFrame::kMarker, HopFrame::kMagic0, HopFrame::kMagic1};
        // Only as many of the first three bytes as have arrived are compared, so a wrong first
        // byte fails at once.
        if (!std::equal(m_reply.begin(), m_reply.begin() + long(magic), kMagic)) return Reply::invalid;
        if (m_reply.size() < want) return Reply::incomplete;
        // The frame is complete once payload bytes were wanted and received; with only the header
        // in, the loop runs again for the payload unless the length is 0.
        if (want > HopFrame::kHeaderSize || m_reply.size() > want) break;
        // The header is in; its length may be 0.
        if ((size_t(m_reply[4]) << 8 | m_reply[5]) == 0) break;
    }
    HopFrame::View frame;
    if (HopFrame::parse(std::span<uint8_t>(m_reply), true, frame) != HopFrame::Status::ok)
        return Reply::invalid;
    DataChannelProtocol::DataAck ack;
    // The outcome is judged by what the parse filled in, complete or not.
    HopFrame::parseDataAck(frame, ack);
    m_reply.clear();
    // m_reply is used once per connection, so its memory is released.
    m_reply.shrink_to_fit();
    // A DataAck without an error message counts as a refusal.
    if (!ack.has_error_message()) return Reply::refused;
    switch (ack.error_message().code()) {
        case DataChannelProtocol::SEC_SUCCESS:
            // On success, the relay's value_7 is copied into the option info.
            if (ack.has_data_option()) m_optionInfo.setValue7(ack.data_option().value_7());
            return Reply::accepted;
        case DataChannelProtocol::SEC_CONNECT_DEST_FAILED:
            return Reply::destinationFailed;
        default:
            return Reply::refused;
    }
}

void HopTunnelTcp::deliver(const BufferPtr& buffer) {
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("tunnel tcp shared session is nullptr");
        return;
    }
    // The receive scrambler advances by each buffer's size, so every byte after the reply must
    // pass through here once and in order.
    if (m_scramble) m_recvScrambler.apply(buffer->data(), buffer->size());
    // The next read starts when the input hands the buffer back.
    session->sendToInput(buffer, {}, std::string());
}

void HopTunnelTcp::onInputSent(size_t bytes, BufferPtr buffer) {
    if (!m_acked.load()) return;
    // A buffer that was not handed back is replaced with a new frame buffer.
    if (!buffer) buffer = newFrameBuffer();
    // When limitDownload returns false, the read is not started here.
    if (m_rateLimiter && !m_rateLimiter->limitDownload(static_cast<int>(bytes), buffer)) return;
    asyncReadMessage(std::move(buffer));
}

void HopTunnelTcp::endFlow(uint32_t reason) {
    // Set before stopSession, as the abort check in onConnect expects.
    m_closeReason = reason;
    stopSession();
}

void HopTunnelTcp::cancel() {
    if (!m_socket) return;
    try {
        m_socket->shutdown(Handshake::kShutdownBoth);
    } catch (const std::exception& e) {
        HXLOG_DEBUG("cancel tcp socket failed:%s", e.what());
        // A socket that fails to shut down is dropped, so later calls find none.
        m_socket.reset();
    }
}

void HopTunnelTcp::close() {
    if (m_socket) {
        // m_socket is emptied before the cancel, so callbacks run by the cancel see the tunnel as
        // closed.
        std::shared_ptr<Handshake> socket = std::move(m_socket);
        try {
            socket->cancel();
        } catch (const std::exception& e) {
            HXLOG_DEBUG("cancel tcp socket failed:%s", e.what());
        }
        // close runs even when cancel threw.
        socket->close();
    }
    dropWaitingWrites();
    releaseReplyTimeout();
    if (m_wakeUpTimer) {
        m_wakeUpTimer->setStopped(true);
        m_wakeUpTimer->cancel();
    }
    // Clearing both flags stops asyncSend, onInputSent and takesData from taking more.
    m_open = false;
    m_acked = false;
}

int HopTunnelTcp::getNativeHandle() {
    return m_socket ? m_socket->getNativeHandle() : -1;
}

Handshake::Endpoint HopTunnelTcp::localEndpoint() {
    if (!m_socket) {
        HXLOG_ERROR("get local end point tcp socket is null");
        // Without a socket, or when the query throws, the any-address with port 0 is returned.
        return {asio::ip::address_v4::any(), 0};
    }
    try {
        return m_socket->getLocalEndpoint();
    } catch (const std::exception& e) {
        HXLOG_ERROR("hop tcp get remote address failed, message:%s", e.what());
        return {asio::ip::address_v4::any(), 0};
    }
}

Handshake::Endpoint HopTunnelTcp::remoteEndpoint() {
    if (!m_socket) {
        HXLOG_ERROR("get hop tcp remote point socket is null");
        return {asio::ip::address_v4::any(), 0};
    }
    try {
        return m_socket->getRemoteEndpoint();
    } catch (const std::exception& e) {
        HXLOG_ERROR("hop tcp get remote address failed, message:%s", e.what());
        return {asio::ip::address_v4::any(), 0};
    }
}

std::string HopTunnelTcp::remoteText() const {
    return m_remoteEndpoint.getAddressString() + ":" + std::to_string(m_remoteEndpoint.getPort());
}

std::string HopTunnelTcp::toString() {
    if (!m_socket) return "tcp:";
    const Handshake::Endpoint local = localEndpoint();
    const Handshake::Endpoint peer = remoteEndpoint();
    // The result reads tcp:local address|local port|peer address|peer port.
    return "tcp:" + local.address().to_string() + "|" + std::to_string(local.port()) + "|" +
           peer.address().to_string() + "|" + std::to_string(peer.port());
}

}  // namespace hxproxy

#include "engine/session/tunnelUdp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>

#include <cstring>
#include <exception>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/flow/optionInfo.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/gameRateLimiter.h"
#include "engine/session/relayDatagramSocket.h"
#include "engine/session/session.h"
#include "engine/session/tunnelDatagramReceive.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;
using TD = TunnelDatagram;

namespace {

constexpr uint16_t kDnsPort = 53;
// Datagrams taken off the socket per wake-up before the loop runs others.
constexpr int kReadsPerWake = 64;

bool isTransientReadError(const boost::system::error_code& error) {
    // ECONNREFUSED: the relay's port-unreachable reported on the connected
    // socket; the relay may come (back) any moment.
    return error == asio::error::would_block || error == asio::error::try_again ||
           error == asio::error::connection_refused || error == asio::error::interrupted;
}

}  // namespace

TunnelUdp::TunnelUdp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                     BufferPtr tokenBytes, uint16_t dnsMasqPort)
    : OutputTransportBase(remote, std::vector<uint8_t>(options.data(), options.data() + options.size()),
                          token, std::move(tokenBytes)),
      m_dnsMasqPort(dnsMasqPort) {
    const TD::FlowOptions flow = TD::readFlowOptions(m_options);
    m_mtu = flow.mtu;
    if (!flow.endPointType.empty()) m_outputKey = flow.endPointType;
    m_kcpFlag = flow.kcp;
    m_closedList = flow.closed;
    if (flow.udpSessionTag) {
        m_mask = *flow.udpSessionTag;
        m_scramble = true;
    }
    m_relayToken = relayTokenOf(m_token, m_tokenBytes, "udp");
}

TunnelUdp::~TunnelUdp() = default;

void TunnelUdp::enableRateLimit(asio::io_context& io) {
    if (m_rateLimiter) m_rateLimiter->stop();
    m_rateLimiter.reset();
    if (!m_remoteEndpoint.isTunnelType()) return;
    m_rateLimiter = std::make_shared<RateLimiterHandler>();
    m_rateLimiter->init(io, gameRateLimiterManager(m_gameId), m_remoteEndpoint.getProtocol(), {}, {});
}

void TunnelUdp::openSocket(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    m_socket = RelayDatagramSocket::open(io, relay, m_gameId, m_remoteEndpoint.getIs4g(), "udp", "TunnelUdp");
}

void TunnelUdp::init(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    m_io = &io;
    enableRateLimit(io);
    m_outputKey = !m_remoteEndpoint.m_originalEndPointType.empty() ? m_remoteEndpoint.m_originalEndPointType
                                                                   : m_remoteEndpoint.getEndPointType();
    m_resendTimer = std::make_shared<AsioTimer>(io);
    openSocket(io, relay);
    m_socket->socket->connect(relay);
    m_open = true;
    sendSessionHeader();
    asyncReadMessage({});
    startResendTimer();
}

void TunnelUdp::sendSessionHeader() {
    const auto header = TD::buildSessionHeader(m_relayToken, m_sessionId, m_options, TD::Variant::datagram);
    if (!header) return;
    BufferPtr datagram = newFrameBuffer();
    datagram->write(header->data(), header->size());
    syncSend(datagram);
}

size_t TunnelUdp::syncSend(const BufferPtr& datagram) {
    if (!m_socket) return 0;
    boost::system::error_code error;
    const size_t sent =
        m_socket->socket->send(asio::const_buffer(datagram->c_data(), datagram->size()), 0, error);
    if (error) {
        HXLOG_ERROR("tunnel send udp msg failed, message:%s", error.message().c_str());
        if (!m_closedList) sessionLost(false);
        return 0;
    }
    return sent;
}

void TunnelUdp::startResendTimer() {
    if (!m_resendTimer) return;
    m_resendTimer->async_wait(
        TimeType(kHeaderResendTicks),
        [self = shared_from_this()](const boost::system::error_code& error) { self->onResendTimer(error); });
}

void TunnelUdp::onResendTimer(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted || m_accepted || !m_resendTimer || !m_socket) return;
    sendSessionHeader();
    startResendTimer();
}

void TunnelUdp::stopResendTimer() {
    if (!m_resendTimer) return;
    m_resendTimer->setStopped(true);
    m_resendTimer->cancel();
    m_resendTimer.reset();
}

size_t TunnelUdp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    if (!m_socket || !m_accepted || !buffer) return 0;
    if (m_rateLimiter && !m_rateLimiter->limitUpload(buffer)) return buffer->size();
    try {
        return framedSend(buffer, remote);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send udp msg failed, message:%s", e.what());
        if (!m_closedList) sessionLost(false);
        return 0;
    }
}

size_t TunnelUdp::framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    const EndPointAdapter& destination = remote ? *remote : m_remoteEndpoint;
    TD::DataAddress to;
    const uint16_t port = destination.getPort();
    if (port == kDnsPort) {
        // Redirected DNS goes to the relay's own resolver.
        to = destination.isIpv6()
                 ? TD::DataAddress::fromIpv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port)
                 : TD::DataAddress::fromIpv4(htonl(0x7F000001u), port);
    } else if (destination.isIpv6()) {
        to = TD::DataAddress::fromIpv6(destination.getIpv6(), port);
    } else {
        to = TD::DataAddress::fromIpv4(htonl(destination.getIpv4()), port);
    }

    size_t prefix = 0;
    if (remote && port == kDnsPort && m_dnsMasqPort) {
        to.port = m_dnsMasqPort;
        std::string tag = remote->getEndPointType();
        if (tag == "tunnel") {
            const std::shared_ptr<GameBaseE> game = ConfigManagerAgg::instance()->getGameBaseE(m_gameId);
            if (game && !game->getGameArea().empty()) tag = game->getGameArea();
        }
        const size_t before = buffer->size();
        TD::prependDnsTag(*buffer, tag);
        prefix = buffer->size() - before;
    }
    if (m_scramble) TD::applyMask(buffer->data(), buffer->size(), m_mask);

    if (m_kcpFlag && m_kcp) {
        const size_t header = TD::dataHeaderSize(to.ipv6);
        TD::writeDataHeader(to, 0, 0, 0, buffer->prepend_alloc(header));
        const int result = m_kcp->send(buffer, 0);
        buffer->advance(header + prefix);
        return result > 0 ? size_t(result) : 0;
    }
    // One pointer of state keeps the callback inside std::function's own
    // storage: no allocation per send.
    struct Progress {
        TunnelUdp* self;
        size_t written = 0;
        bool failed = false;
    } progress{this};
    try {
        TD::sendPayloadInPlace(
            buffer, to, m_mtu, m_packetCounter, m_fragmentScratch,
            [p = &progress](BufferPtr& datagram) {
                if (p->failed) return;
                const size_t n = p->self->syncSend(datagram);
                if (n == 0) p->failed = true;
                p->written += n;
            },
            prefix);
    } catch (...) {
        if (prefix) buffer->advance(prefix);
        throw;
    }
    if (prefix) buffer->advance(prefix);
    return progress.failed ? 0 : progress.written;
}

size_t TunnelUdp::recv(const BufferPtr& buffer) {
    if (!m_socket) {
        HXLOG_TRACE("recv message failed, udp socket is null");
        return 0;
    }
    boost::system::error_code error;
    const size_t bytes =
        m_socket->socket->receive(asio::mutable_buffer(buffer->data(), buffer->max_size()), 0, error);
    if (error) {
        HXLOG_ERROR("recv udp msg failed, message:%s", error.message().c_str());
        return 0;
    }
    buffer->set_size(bytes);
    if (m_scramble) TD::applyMask(buffer->data(), bytes, m_mask);
    return bytes;
}

void TunnelUdp::asyncSend(BufferPtr buffer, IoHandler handler) {
    if (!m_socket) {
        HXLOG_TRACE("async send message failed, udp socket is null");
        return;
    }
    m_socket->asyncSend(std::move(buffer), std::move(handler), shared_from_this());
}

void TunnelUdp::asyncRecv(BufferPtr buffer, IoHandler handler) {
    if (!m_socket) {
        HXLOG_TRACE("async recv message failed, udp socket is null");
        return;
    }
    m_socket->asyncRecv(std::move(buffer), std::move(handler), shared_from_this());
}

void TunnelUdp::prepareReadBuffer(BufferPtr& buffer) const {
    prepareTunnelReadBuffer(buffer, m_mtu);
}

void TunnelUdp::asyncReadMessage(BufferPtr buffer) {
    prepareReadBuffer(buffer);
    if (!m_socket) return;
    startRead(m_socket, std::move(buffer));
}

void TunnelUdp::startRead(const std::shared_ptr<RelayDatagramSocket>& socket, BufferPtr buffer) {
    // Waits, then reads with recvmsg, which tells a cut datagram apart.
    socket->socket->async_wait(udp::socket::wait_read,
                               [self = shared_from_this(), socket,
                                buffer = std::move(buffer)](const boost::system::error_code& error) mutable {
                                   self->onReadable(socket, error, std::move(buffer));
                               });
}

void TunnelUdp::onReadable(const std::shared_ptr<RelayDatagramSocket>& socket,
                           const boost::system::error_code& waitError, BufferPtr buffer) {
    // A socket replaced by switchBasicFlow or closed: its loop ends here.
    if (socket != m_socket) return;
    boost::system::error_code error = waitError;
    for (int reads = 0; !error && reads < kReadsPerWake && socket == m_socket; ++reads) {
        prepareReadBuffer(buffer);
        const RelayDatagramSocket::Read read = socket->readOne(buffer, error);
        if (read == RelayDatagramSocket::Read::failed) break;
        if (read == RelayDatagramSocket::Read::truncated) continue;
        if (!lockSession()) return;  // the flow is gone: the loop ends quietly
        onDatagram(buffer);
    }
    if (socket != m_socket) return;
    if (error && !isTransientReadError(error)) {
        HXLOG_DEBUG("tunnel udp read message failed, error:%u message:%s, this:%p", unsigned(error.value()),
                    error.message().c_str(), static_cast<void*>(this));
        if (error != asio::error::operation_aborted) sessionLost(false);
        return;
    }
    if (error == asio::error::connection_refused) {
        HXLOG_DEBUG("tunnel udp read message failed, error:%u message:%s, this:%p", unsigned(error.value()),
                    error.message().c_str(), static_cast<void*>(this));
    }
    startRead(socket, std::move(buffer));
}

void TunnelUdp::onDatagram(BufferPtr& buffer) {
    const std::span<const uint8_t> datagram(buffer->c_data(), buffer->size());
    if (const auto reply = TD::parseSessionReply(datagram)) {
        onSessionReply(*reply);
        return;
    }
    if (m_kcpFlag && m_kcp) {
        m_kcp->input(buffer);
        return;
    }
    if (m_rateLimiter && !m_rateLimiter->limitDownload(int(buffer->size()), buffer)) return;
    deliverData(buffer);
}

void TunnelUdp::onSessionReply(const TD::SessionReply& reply) {
    if (reply.status == TD::kReplyStop) {
        if (!m_accepted) tellAnswer(false);
        sessionLost(true);
        return;
    }
    if (reply.status != TD::kReplyAccepted || m_accepted) return;
    startKcp();
    m_accepted = true;
    tellAnswer(true);
    m_sessionId = reply.sessionId;
    stopResendTimer();
    if (std::shared_ptr<Session> session = lockSession()) {
        session->markRemoteConnected(m_outputKey);
        session->notifyOutputConnected();
    }
}

void TunnelUdp::deliverData(BufferPtr& buffer) {
    TD::DataDatagram data;
    const std::span<const uint8_t> datagram(buffer->c_data(), buffer->size());
    if (TD::parseDatagram(datagram, m_remoteEndpoint.isIpv6(), data) != TD::Kind::data) return;
    if (m_dnsMasqPort && data.source.port == m_dnsMasqPort) data.source.port = kDnsPort;

    if (!m_peer || m_peer.use_count() > 1) m_peer = std::make_shared<sockaddr_union>();
    data.source.toPeer(*m_peer);

    if (!data.fragment) {
        buffer->advance(data.headerSize);
    } else {
        std::lock_guard<std::mutex> lock(m_fragmentMutex);
        const TunnelReassembly result = reassembleTunnelFragment(m_reassembly, *m_peer, data, *buffer);
        if (result == TunnelReassembly::waiting)
            HXLOG_DEBUG("(udp): this fragment packet, waiting reassembly");
        if (result != TunnelReassembly::complete) return;
    }
    if (m_scramble) TD::applyMask(buffer->data(), buffer->size(), m_mask);
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    session->sendToInput(buffer, m_peer, m_outputKey);
    // An input that kept the buffer owns it now; read into a fresh one.
    if (buffer.use_count() > 1) buffer.reset();
}

void TunnelUdp::startKcp() {
    if (!m_kcpFlag) return;
    if (!m_kcp) m_kcp = std::make_shared<KcpUdpClient>();
    std::weak_ptr<TunnelUdp> weak = weak_from_this();
    const int created =
        m_kcp->create(m_token, m_gameId, m_socket->socket, m_mtu, [weak](const BufferPtr& message) {
            std::shared_ptr<TunnelUdp> self = weak.lock();
            if (!self || !self->lockSession()) return;
            if (self->m_rateLimiter && !self->m_rateLimiter->limitDownload(int(message->size()), message))
                return;
            BufferPtr held = message;
            self->deliverData(held);
        });
    if (!created) {
        m_kcp->close();
        m_kcp.reset();
    }
}

void TunnelUdp::sessionLost(bool notAccepted) {
    if (notAccepted) m_accepted = false;
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("udp session is not exist.");
        return;
    }
    session->stopOutput(m_outputKey);
}

void TunnelUdp::switchBasicFlow(bool is4g) {
    try {
        m_remoteEndpoint.setIs4g(is4g);
        m_accepted = false;
        if (!m_socket || !m_io) {
            HXLOG_ERROR("open udp client failed");
            return;
        }
        boost::system::error_code ignored;
        const udp::endpoint relay = m_socket->socket->remote_endpoint();
        m_socket->socket->close(ignored);
        m_socket.reset();
        openSocket(*m_io, relay);
        std::weak_ptr<TunnelUdp> weak = weak_from_this();
        const std::shared_ptr<RelayDatagramSocket> socket = m_socket;
        socket->socket->async_connect(relay, [weak, socket](const boost::system::error_code& error) {
            std::shared_ptr<TunnelUdp> self = weak.lock();
            if (!self || socket != self->m_socket) return;
            if (error) {
                HXLOG_DEBUG("udp session connect server failed, code:%d, message:%s", error.value(),
                            error.message().c_str());
                self->sessionLost(false);
                return;
            }
            try {
                self->sendSessionHeader();
                self->asyncReadMessage({});
            } catch (const std::exception& e) {
                HXLOG_ERROR("tunnel connect send udp msg failed, message:%s, this:%p", e.what(),
                            static_cast<void*>(self.get()));
                self->sessionLost(false);
            }
        });
    } catch (const std::exception& e) {
        HXLOG_ERROR("tunnel udp switch basic flow failed, message:%s", e.what());
    }
}

void TunnelUdp::cancel() {
    try {
        stopResendTimer();
        if (m_socket) m_socket->socket->cancel();
        if (m_kcp) m_kcp->stop();
    } catch (const std::exception& e) {
        HXLOG_ERROR("cancel udp socket failed:%s", e.what());
    }
}

void TunnelUdp::close() {
    if (m_socket && m_accepted) {
        try {
            BufferPtr signal = newBuffer(TD::kCloseSignalSize);
            if (!signal) {
                HXLOG_DEBUG("close TunnelUdp, send udp session close signal to socks5d server failed");
            } else {
                const auto bytes = TD::closeSignal();
                signal->write(bytes.data(), bytes.size());
                if (m_kcp) {
                    m_kcp->send(signal, 0);
                } else {
                    boost::system::error_code error;
                    m_socket->socket->send(asio::const_buffer(signal->c_data(), signal->size()), 0, error);
                    if (error) HXLOG_TRACE("close tunnel udp failed, message:%s", error.message().c_str());
                }
            }
        } catch (const std::exception& e) {
            HXLOG_TRACE("close tunnel udp failed, message:%s", e.what());
        }
    }
    m_accepted = false;
    m_open = false;
    stopResendTimer();
    if (m_socket) {
        m_socket->close();
        m_socket.reset();
    }
    if (m_kcp) {
        m_kcp->close();
        m_kcp.reset();
    }
    if (m_rateLimiter) m_rateLimiter->stop();
}

int TunnelUdp::getNativeHandle() {
    return m_socket ? m_socket->nativeHandle() : -1;
}

std::string TunnelUdp::toString() {
    if (!m_socket) {
        HXLOG_ERROR("get end point udp socket is null");
        return "udp:";
    }
    return m_socket->describe();
}

}  // namespace hxproxy

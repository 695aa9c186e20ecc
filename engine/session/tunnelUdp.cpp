/*
 * Implements the plain-UDP relay datagram output on top of RelayDatagramTunnel, passing it its log
 * wording and overriding the base's hooks. The constructor reads the flow options for MTU, output
 * key, KCP flag, closed-list handling and the XOR mask. Outgoing datagrams pass the rate limiter
 * and are masked in place for the write, then unmasked. Incoming ones are rate-limited, parsed,
 * reassembled and unmasked before reaching the session. An accept reply starts KCP and marks the
 * flow connected.
 */
#include "engine/session/tunnelUdp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <utility>

#include "engine/common/bufferManager.h"
#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/gameRateLimiter.h"
#include "engine/session/relayDatagramSocket.h"
#include "engine/session/relayDnsTarget.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;
using TD = TunnelDatagram;

const RelayDatagramTunnel::Wording TunnelUdp::kWording = {
    "udp",
    "TunnelUdp",
    "",
    "udp session is not exist.",
    "tunnel udp read message failed, error:%u message:%s, this:%p",
    "udp session connect server failed, code:%d, message:%s",
    "tunnel connect send udp msg failed, message:%s, this:%p",
    "tunnel udp switch basic flow failed, message:%s",
};

TunnelUdp::TunnelUdp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                     BufferPtr tokenBytes, uint16_t dnsMasqPort)
    : RelayDatagramTunnel(options, remote, token, std::move(tokenBytes), kWording),
      m_dnsMasqPort(dnsMasqPort) {
    // A session tag option turns scrambling on with that tag as the mask; without one, datagrams
    // travel unmasked.
    const TD::FlowOptions flow = TD::readFlowOptions(m_options);
    m_mtu = flow.mtu;
    if (!flow.endPointType.empty()) m_outputKey = flow.endPointType;
    m_kcpFlag = flow.kcp;
    m_closedList = flow.closed;
    if (flow.udpSessionTag) {
        m_mask = *flow.udpSessionTag;
        m_scramble = true;
    }
}

TunnelUdp::~TunnelUdp() = default;

void TunnelUdp::enableRateLimit(asio::io_context& io) {
    // Any earlier limiter is stopped and dropped first, so repeated calls, or a non-tunnel flow,
    // leave at most one.
    if (m_rateLimiter) m_rateLimiter->stop();
    m_rateLimiter.reset();
    if (!m_remoteEndpoint.isTunnelType()) return;
    m_rateLimiter = std::make_shared<RateLimiterHandler>();
    m_rateLimiter->init(io, gameRateLimiterManager(m_gameId), m_remoteEndpoint.getProtocol(), {}, {});
}

void TunnelUdp::init(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    enableRateLimit(io);
    // Replaces the constructor's output key: the original endpoint type when set, else the current
    // type.
    m_outputKey = !m_remoteEndpoint.m_originalEndPointType.empty() ? m_remoteEndpoint.m_originalEndPointType
                                                                   : m_remoteEndpoint.getEndPointType();
    connectRelay(io, relay);
}

void TunnelUdp::sendSessionHeader() {
    // Built with m_sessionId, so a header sent after acceptance carries the relay's id; a header
    // that cannot be built is not sent.
    const auto header = TD::buildSessionHeader(m_relayToken, m_sessionId, m_options, TD::Variant::datagram);
    if (!header) return;
    BufferPtr datagram = newBuffer(uint32_t(header->size()));
    datagram->write(header->data(), header->size());
    syncSend(datagram);
}

size_t TunnelUdp::syncSend(const BufferPtr& datagram) {
    if (!m_socket) return 0;
    boost::system::error_code error;
    // A blocking send on the connected socket that reports errors through the code instead of
    // throwing.
    const size_t sent =
        m_socket->socket->send(asio::const_buffer(datagram->c_data(), datagram->size()), 0, error);
    if (error) {
        HXLOG_ERROR("tunnel send udp msg failed, message:%s", error.message().c_str());
        // A flow on the closed list keeps its session through a failed header write.
        if (!m_closedList) sessionLost(false);
        return 0;
    }
    return sent;
}

size_t TunnelUdp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    if (!m_socket || !m_accepted || !buffer) return 0;
    // A datagram refused by the limiter is dropped yet reported as sent with its full size, unlike
    // the TLS transport's 0.
    if (m_rateLimiter && !m_rateLimiter->limitUpload(buffer)) return buffer->size();
    return sendOrLose(buffer, remote);
}

size_t TunnelUdp::framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    const RelayDnsTarget target = relayDnsTarget(m_remoteEndpoint, remote, m_dnsMasqPort, m_gameId, *buffer);
    if (!m_scramble) return sendFramed(buffer, target.to, target.prefix);
    // The datagram is borrowed: it is masked for the write (sent or copied
    // by then) and unmasked after, so a caller that offers it again (a
    // queued DNS query after a failed write) sends it masked once.
    struct Masked {
        uint8_t* data;
        size_t size;
        const TD::Mask& mask;
        // The destructor unmasks even when sendFramed throws; XOR with the same mask undoes it.
        ~Masked() { TD::applyMask(data, size, mask); }
    } masked{buffer->data(), buffer->size(), m_mask};
    TD::applyMask(masked.data, masked.size, m_mask);
    return sendFramed(buffer, target.to, target.prefix);
}

size_t TunnelUdp::recv(const BufferPtr& buffer) {
    const size_t bytes = RelayDatagramTunnel::recv(buffer);
    // Unmasks only the bytes actually received.
    if (m_scramble) TD::applyMask(buffer->data(), bytes, m_mask);
    return bytes;
}

RelayDatagramTunnel::ReadError TunnelUdp::classifyReadError(const boost::system::error_code& error) const {
    // ECONNREFUSED: the relay's port-unreachable reported on the connected
    // socket. Before the relay accepted the flow it may come (back) any
    // moment, and the header is repeated; after, the relay that held the
    // flow is gone, and the game's next datagram opens a flow that works. A
    // flow on the closed list keeps its session, as through write errors.
    if (error == asio::error::connection_refused)
        return m_accepted && !m_closedList ? ReadError::fatal : ReadError::logged;
    // Transient errors from a non-blocking read are ignored without a log.
    if (error == asio::error::would_block || error == asio::error::try_again ||
        error == asio::error::interrupted)
        return ReadError::quiet;
    return ReadError::fatal;
}

bool TunnelUdp::takesDatagrams() const {
    // The flow is gone: the loop ends quietly.
    return lockSession() != nullptr;
}

bool TunnelUdp::admitDownload(const BufferPtr& buffer) {
    // Without a limiter, every download is admitted.
    return !m_rateLimiter || m_rateLimiter->limitDownload(int(buffer->size()), buffer);
}

void TunnelUdp::onSessionReply(const TD::SessionReply& reply) {
    if (reply.status == TD::kReplyStop) {
        if (!m_accepted) tellAnswer(false);
        sessionLost(true);
        return;
    }
    // Only the first accept is acted on; other statuses and repeats are ignored.
    if (reply.status != TD::kReplyAccepted || m_accepted) return;
    // KCP starts and m_accepted is set before the answer is told, and the header's resend timer
    // stops once the reply is taken.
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
    // Anything but a data datagram is dropped here.
    if (TD::parseDatagram(datagram, m_remoteEndpoint.isIpv6(), data) != TD::Kind::data) return;
    restoreDnsPort(data.source, m_dnsMasqPort);

    if (!m_peer || m_peer.use_count() > 1) m_peer = std::make_shared<sockaddr_union>();
    data.source.toPeer(*m_peer);

    // takePayload may hold the buffer while fragments are missing; only a complete payload is
    // unmasked and delivered.
    const TunnelReassembly result = takePayload(buffer, data, *m_peer);
    if (result == TunnelReassembly::waiting) HXLOG_DEBUG("(udp): this fragment packet, waiting reassembly");
    if (result != TunnelReassembly::complete) return;
    // Unmasking comes after reassembly, over the whole payload.
    if (m_scramble) TD::applyMask(buffer->data(), buffer->size(), m_mask);
    deliver(buffer, m_peer, m_outputKey);
}

void TunnelUdp::endSession(Session& session) {
    session.stopOutput(m_outputKey);
}

void TunnelUdp::switchBasicFlow(bool is4g) {
    // A flow without a socket still takes the new path and drops its acceptance.
    m_remoteEndpoint.setIs4g(is4g);
    // Clearing acceptance makes send return 0 until a new accept reply arrives.
    m_accepted = false;
    RelayDatagramTunnel::switchBasicFlow(is4g);
}

void TunnelUdp::writeCloseSignal(const BufferPtr& signal) {
    boost::system::error_code error;
    m_socket->socket->send(asio::const_buffer(signal->c_data(), signal->size()), 0, error);
    // Send errors go to closeSignalFailed with their message instead of throwing.
    if (error) closeSignalFailed(error.message().c_str());
}

void TunnelUdp::closeSignalFailed(const char* message) {
    // A null message logs the generic failure at debug level.
    if (!message) {
        HXLOG_DEBUG("close TunnelUdp, send udp session close signal to socks5d server failed");
        return;
    }
    HXLOG_TRACE("close tunnel udp failed, message:%s", message);
}

void TunnelUdp::close() {
    RelayDatagramTunnel::close();
    // The limiter is stopped after the base close so its timer does not outlive the flow.
    if (m_rateLimiter) m_rateLimiter->stop();
}

}  // namespace hxproxy

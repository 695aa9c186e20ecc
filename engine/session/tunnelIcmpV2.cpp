/*
 * Implements the ICMP flow's hooks for RelayDatagramTunnel. The constructor reads the flow options
 * (MTU, output key, KCP flag) and points a flow aimed at the relay itself to loopback, and init
 * leaves connecting to connectRelay. The base's read loop calls classifyReadError, takesDatagrams,
 * onSessionReply and deliverData. The first accepted reply starts KCP, records the session id,
 * stops the header's resend timer and tells the session its output is connected. send passes
 * payloads on only once that reply has come, and framedSend frames each payload with its
 * destination address unchanged.
 */
#include "engine/session/tunnelIcmpV2.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "engine/common/bufferManager.h"
#include "engine/flow/optionInfo.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/relayDatagramSocket.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;
using TD = TunnelDatagram;

namespace {

// The relay itself, as the routing names it for ICMP flows.
constexpr const char* kRelaySelfAddress = "10.10.10.1";
// Takes the place of kRelaySelfAddress in the constructor's copy of the destination, for IPv4
// destinations only.
constexpr const char* kLoopbackAddress = "127.0.0.1";

// Builds the address the reassembly table files fragments under. The buffer is zeroed first, so
// bytes the family leaves unused are the same for every datagram from one source. The port's two
// bytes are always swapped: 0x1234 becomes 0x3412.
void fillSender(const TD::DataAddress& source, sockaddr_union& sender) {
    std::memset(sender.bytes, 0, sizeof(sender.bytes));
    const uint16_t port = uint16_t((source.port >> 8) | (source.port << 8));
    if (source.ipv6) {
        sender.in6.sin6_family = kBsdAfInet6;
        sender.in6.sin6_port = port;
        std::memcpy(sender.in6.sin6_addr, source.address.data(), 16);
    } else {
        sender.in.sin_family = kBsdAfInet;
        sender.in.sin_port = port;
        std::memcpy(sender.in.sin_addr, source.address.data(), 4);
    }
}

// An IPv4 address goes through htonl, so getIpv4 is read as host order and fromIpv4 gets network
// order; an IPv6 address goes in as getIpv6 returns it.
TD::DataAddress destinationOf(const EndPointAdapter& destination) {
    if (destination.isIpv6()) return TD::DataAddress::fromIpv6(destination.getIpv6(), destination.getPort());
    return TD::DataAddress::fromIpv4(htonl(destination.getIpv4()), destination.getPort());
}

}  // namespace

// Texts given to RelayDatagramTunnel's constructor for this flow kind, in the order of the Wording
// fields.
const RelayDatagramTunnel::Wording TunnelICMPV2::kWording = {
    "icmp",
    "TunnelICMPV2",
    "icmp ",
    "icmp session is not exist",
    "tunnel icmp read message failed:%u, %s",
    "icmp session connect to server failed, code:%d, message:%s",
    "send icmp msg failed, message:%s",
    "icmp switch basic flow failed, message:%s",
};

TunnelICMPV2::TunnelICMPV2(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                           BufferPtr tokenBytes)
    : RelayDatagramTunnel(options, remote, token, std::move(tokenBytes), kWording) {
    // The default key; a non-empty endpoint type in the flow options replaces it.
    m_outputKey = "tunnel";
    const TD::FlowOptions flow = TD::readFlowOptions(m_options);
    m_mtu = flow.mtu;
    if (!flow.endPointType.empty()) m_outputKey = flow.endPointType;
    // Option 14 asks for KCP whatever its value.
    TD::walkOptions(m_options, [this](uint8_t type, std::span<const uint8_t>) {
        if (type == TD::kOptIcmpKcp) m_kcpFlag = true;
    });
    // Only an IPv4 destination whose text equals the relay's own address is rewritten; an IPv6
    // destination is left as it is.
    if (!m_remoteEndpoint.isIpv6() && m_remoteEndpoint.getAddressString() == kRelaySelfAddress)
        m_remoteEndpoint.setAddress(kLoopbackAddress);
}

TunnelICMPV2::~TunnelICMPV2() = default;

void TunnelICMPV2::init(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    connectRelay(io, relay);
}

// A blocking send on the connected socket; without an error_code argument, asio throws on failure.
size_t TunnelICMPV2::syncSend(const BufferPtr& datagram) {
    return m_socket->socket->send(asio::const_buffer(datagram->c_data(), datagram->size()));
}

// Returns without sending when the header cannot be built or there is no socket yet.
void TunnelICMPV2::sendSessionHeader() {
    const auto header = TD::buildSessionHeader(m_relayToken, m_sessionId, m_options, TD::Variant::icmp);
    if (!header || !m_socket) return;
    try {
        BufferPtr datagram = newBuffer(uint32_t(header->size()));
        datagram->write(header->data(), header->size());
        syncSend(datagram);
    } catch (const std::exception& e) {
        // The resend timer tries again.
        HXLOG_ERROR("TunnelICMPV2::fillSessionData, messgge:%s", e.what());
    }
}

// Before the accepted reply, every payload is refused with 0, so nothing reaches the relay ahead
// of the session header's answer.
size_t TunnelICMPV2::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    if (!m_socket || !m_accepted || !buffer) {
        HXLOG_TRACE("send icmp message failed, udp socket is null");
        return 0;
    }
    return sendOrLose(buffer, remote);
}

size_t TunnelICMPV2::framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    // The destination goes out as it is: no loopback substitution for DNS,
    // no redirection, no mask.
    return sendFramed(buffer, destinationOf(remote ? *remote : m_remoteEndpoint), 0);
}

// connection_refused is tested against m_accepted first: after acceptance it ends reading, and
// before acceptance it falls through to the logged group below.
RelayDatagramTunnel::ReadError TunnelICMPV2::classifyReadError(const boost::system::error_code& error) const {
    if (error == asio::error::would_block || error == asio::error::try_again) return ReadError::quiet;
    // The relay's port-unreachable after it accepted the flow: the relay
    // that held it is gone, and the game's next echo opens a flow that works.
    if (error == asio::error::connection_refused && m_accepted) return ReadError::fatal;
    // An ICMP unreachable for an earlier datagram reported on the connected
    // socket while the relay (or the path to it) is briefly away.
    if (error == asio::error::interrupted || error == asio::error::connection_refused ||
        error == asio::error::host_unreachable || error == asio::error::network_unreachable)
        return ReadError::logged;
    return ReadError::fatal;
}

bool TunnelICMPV2::takesDatagrams() const {
    const std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_DEBUG("tunnel icmp shared session is nullptr");
        return false;
    }
    // A stopped session cancelled this output: nothing more is delivered.
    return !session->isClosed();
}

// A stop reply that arrives before acceptance first reports a negative answer, then ends the
// session. Any status other than stop or accepted is logged and ignored. A repeated accepted reply
// changes nothing, because m_accepted is checked first.
void TunnelICMPV2::onSessionReply(const TD::SessionReply& reply) {
    if (reply.status == TD::kReplyStop) {
        if (!m_accepted) tellAnswer(false);
        sessionLost(true);
        return;
    }
    if (reply.status != TD::kReplyAccepted) {
        HXLOG_DEBUG("wrong head, size:%d, flag:%d, headerlen:%d", int(TD::kSessionReplySize),
                    int(TD::kReplyMarker), int(reply.status) + 4);
        return;
    }
    if (m_accepted) return;
    startKcp();
    m_accepted = true;
    tellAnswer(true);
    m_sessionId = reply.sessionId;
    stopResendTimer();
    if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputConnected();
}

// Datagrams shorter than kMinDatagram, or not parsed as data, are dropped. The destination's
// address family tells parseDatagram how to read the addresses.
void TunnelICMPV2::deliverData(BufferPtr& buffer) {
    const size_t size = buffer->size();
    if (size < TD::kMinDatagram) {
        HXLOG_DEBUG("recv icmp buffer error, size:%d", int(size));
        return;
    }
    TD::DataDatagram data;
    const std::span<const uint8_t> datagram(buffer->c_data(), size);
    if (TD::parseDatagram(datagram, m_remoteEndpoint.isIpv6(), data) != TD::Kind::data) return;

    sockaddr_union sender;
    fillSender(data.source, sender);
    const TunnelReassembly result = takePayload(buffer, data, sender);
    if (result == TunnelReassembly::waiting) HXLOG_TRACE("(icmp): this fragment packet, waiting reassembly");
    if (result != TunnelReassembly::complete) return;
    // The flow has one destination: no peer, and no key to learn a divert from.
    static const std::string kNoKey;
    deliver(buffer, {}, kNoKey);
}

// Stops the whole session, not just this output.
void TunnelICMPV2::endSession(Session& session) {
    session.stop();
}

void TunnelICMPV2::beforeSwitch(const EndPointAdapter::UdpEndpoint& relay) {
    HXLOG_DEBUG("tunnel icmp switch basic flow, remote:%s:%d", relay.address().to_string().c_str(),
                int(relay.port()));
}

void TunnelICMPV2::writeCloseSignal(const BufferPtr& signal) {
    syncSend(signal);
}

// A null message is logged as an error, and any other message at debug level.
void TunnelICMPV2::closeSignalFailed(const char* message) {
    if (!message) {
        HXLOG_ERROR("~TunnelICMPV2, send udp session close signal to socks5d server failed");
        return;
    }
    HXLOG_DEBUG("close icmp failed, message:%s", message);
}

}  // namespace hxproxy

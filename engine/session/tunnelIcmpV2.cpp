#include "engine/session/tunnelIcmpV2.h"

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
#include "engine/flow/optionInfo.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/relayDatagramSocket.h"
#include "engine/session/session.h"
#include "engine/session/tunnelDatagramReceive.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;
using TD = TunnelDatagram;

namespace {

// The relay itself, as the routing names it for ICMP flows.
constexpr const char* kRelaySelfAddress = "10.10.10.1";
constexpr const char* kLoopbackAddress = "127.0.0.1";
// Datagrams taken off the socket per wake-up before the loop runs others.
constexpr int kReadsPerWake = 64;

// Errors after which the socket still works: nothing to read yet, or an
// ICMP unreachable for an earlier datagram reported on the connected socket
// while the relay (or the path to it) is briefly away.
bool isTemporaryReadError(const boost::system::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again ||
           error == asio::error::interrupted || error == asio::error::connection_refused ||
           error == asio::error::host_unreachable || error == asio::error::network_unreachable;
}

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

TD::DataAddress destinationOf(const EndPointAdapter& destination) {
    if (destination.isIpv6()) return TD::DataAddress::fromIpv6(destination.getIpv6(), destination.getPort());
    return TD::DataAddress::fromIpv4(htonl(destination.getIpv4()), destination.getPort());
}

}  // namespace

TunnelICMPV2::TunnelICMPV2(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                           BufferPtr tokenBytes)
    : OutputTransportBase(remote, std::vector<uint8_t>(options.data(), options.data() + options.size()),
                          token, std::move(tokenBytes)) {
    m_outputKey = "tunnel";
    const TD::FlowOptions flow = TD::readFlowOptions(m_options);
    m_mtu = flow.mtu;
    if (!flow.endPointType.empty()) m_outputKey = flow.endPointType;
    // Option 14 asks for KCP whatever its value.
    TD::walkOptions(m_options, [this](uint8_t type, std::span<const uint8_t>) {
        if (type == TD::kOptIcmpKcp) m_kcpFlag = true;
    });
    if (!m_remoteEndpoint.isIpv6() && m_remoteEndpoint.getAddressString() == kRelaySelfAddress)
        m_remoteEndpoint.setAddress(kLoopbackAddress);

    m_relayToken = relayTokenOf(m_token, m_tokenBytes, "icmp");
}

TunnelICMPV2::~TunnelICMPV2() = default;

void TunnelICMPV2::openSocket(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    m_socket =
        RelayDatagramSocket::open(io, relay, m_gameId, m_remoteEndpoint.getIs4g(), "icmp", "TunnelICMPV2");
}

void TunnelICMPV2::init(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    m_io = &io;
    m_resendTimer = std::make_shared<AsioTimer>(io);
    openSocket(io, relay);
    m_socket->socket->connect(relay);
    m_open = true;
    fillSessionData();
    asyncReadMessage({});
    startResendTimer();
}

size_t TunnelICMPV2::syncSend(const BufferPtr& datagram) {
    return m_socket->socket->send(asio::const_buffer(datagram->c_data(), datagram->size()));
}

void TunnelICMPV2::fillSessionData() {
    const auto header = TD::buildSessionHeader(m_relayToken, m_sessionId, m_options, TD::Variant::icmp);
    if (!header || !m_socket) return;
    try {
        BufferPtr datagram = newFrameBuffer();
        datagram->write(header->data(), header->size());
        syncSend(datagram);
    } catch (const std::exception& e) {
        // The resend timer tries again.
        HXLOG_ERROR("TunnelICMPV2::fillSessionData, messgge:%s", e.what());
    }
}

void TunnelICMPV2::startResendTimer() {
    if (!m_resendTimer) return;
    m_resendTimer->async_wait(
        TimeType(kHeaderResendTicks),
        [self = shared_from_this()](const boost::system::error_code& error) { self->onResendTimer(error); });
}

void TunnelICMPV2::onResendTimer(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted || m_accepted || !m_resendTimer || !m_socket) return;
    fillSessionData();
    startResendTimer();
}

void TunnelICMPV2::stopResendTimer() {
    if (!m_resendTimer) return;
    m_resendTimer->setStopped(true);
    m_resendTimer->cancel();
    m_resendTimer.reset();
}

size_t TunnelICMPV2::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    if (!m_socket || !m_accepted || !buffer) {
        HXLOG_TRACE("send icmp message failed, udp socket is null");
        return 0;
    }
    try {
        return framedSend(buffer, remote);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send icmp msg failed, message:%s", e.what());
        sessionLost(false);
        return 0;
    }
}

size_t TunnelICMPV2::framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    // The destination goes out as it is: no loopback substitution for DNS,
    // no redirection, no mask.
    const TD::DataAddress to = destinationOf(remote ? *remote : m_remoteEndpoint);
    if (m_kcpFlag && m_kcp) {
        const size_t header = TD::dataHeaderSize(to.ipv6);
        TD::writeDataHeader(to, 0, 0, 0, buffer->prepend_alloc(header));
        const size_t result = m_kcp->send(buffer, 0);
        buffer->advance(header);
        return result;
    }
    // One pointer of state keeps the callback inside std::function's own
    // storage: no allocation per send.
    struct Progress {
        TunnelICMPV2* self;
        size_t written = 0;
    } progress{this};
    TD::sendPayloadInPlace(
        buffer, to, m_mtu, m_packetCounter, m_fragmentScratch,
        [p = &progress](BufferPtr& datagram) { p->written += p->self->syncSend(datagram); });
    return progress.written;
}

size_t TunnelICMPV2::recv(const BufferPtr& buffer) {
    if (!m_socket) {
        HXLOG_TRACE("recv icmp message failed, udp socket is null");
        return 0;
    }
    boost::system::error_code error;
    const size_t bytes =
        m_socket->socket->receive(asio::mutable_buffer(buffer->data(), buffer->max_size()), 0, error);
    if (error) {
        HXLOG_ERROR("recv icmp msg failed, message:%s", error.message().c_str());
        return 0;
    }
    buffer->set_size(bytes);
    return bytes;
}

void TunnelICMPV2::asyncSend(BufferPtr buffer, IoHandler handler) {
    if (!m_socket) {
        HXLOG_TRACE("async send icmp message failed, udp socket is null");
        return;
    }
    m_socket->asyncSend(std::move(buffer), std::move(handler), shared_from_this());
}

void TunnelICMPV2::asyncRecv(BufferPtr buffer, IoHandler handler) {
    if (!m_socket) {
        HXLOG_TRACE("async recv icmp message failed, udp socket is null");
        return;
    }
    m_socket->asyncRecv(std::move(buffer), std::move(handler), shared_from_this());
}

void TunnelICMPV2::asyncReadMessage(BufferPtr buffer) {
    prepareTunnelReadBuffer(buffer, m_mtu);
    if (!m_socket) return;
    startRead(m_socket, std::move(buffer));
}

void TunnelICMPV2::startRead(const std::shared_ptr<RelayDatagramSocket>& socket, BufferPtr buffer) {
    // Waits, then reads with recvmsg, which tells a cut datagram apart.
    socket->socket->async_wait(udp::socket::wait_read,
                               [self = shared_from_this(), socket,
                                buffer = std::move(buffer)](const boost::system::error_code& error) mutable {
                                   self->onReadable(socket, error, std::move(buffer));
                               });
}

void TunnelICMPV2::onReadable(const std::shared_ptr<RelayDatagramSocket>& socket,
                              const boost::system::error_code& waitError, BufferPtr buffer) {
    // A socket replaced by switchBasicFlow or closed: its loop ends here.
    if (socket != m_socket) return;
    boost::system::error_code error = waitError;
    for (int reads = 0; !error && reads < kReadsPerWake && socket == m_socket; ++reads) {
        prepareTunnelReadBuffer(buffer, m_mtu);
        const RelayDatagramSocket::Read read = socket->readOne(buffer, error);
        if (read == RelayDatagramSocket::Read::failed) break;
        if (read == RelayDatagramSocket::Read::truncated) continue;
        if (!onDatagram(buffer)) return;
    }
    if (socket != m_socket) return;
    if (error && !isTemporaryReadError(error)) {
        HXLOG_DEBUG("tunnel icmp read message failed:%u, %s", unsigned(error.value()),
                    error.message().c_str());
        if (error != asio::error::operation_aborted) sessionLost(false);
        return;
    }
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
        HXLOG_DEBUG("tunnel icmp read message failed:%u, %s", unsigned(error.value()),
                    error.message().c_str());
    }
    if (!sessionReading()) return;
    startRead(socket, std::move(buffer));
}

bool TunnelICMPV2::sessionReading() const {
    const std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_DEBUG("tunnel icmp shared session is nullptr");
        return false;
    }
    // A stopped session cancelled this output: nothing more is delivered.
    return !session->isClosed();
}

bool TunnelICMPV2::onDatagram(BufferPtr& buffer) {
    if (!sessionReading()) return false;
    const std::span<const uint8_t> datagram(buffer->c_data(), buffer->size());
    if (const auto reply = TD::parseSessionReply(datagram)) {
        onSessionReply(*reply);
    } else if (m_kcpFlag && m_kcp) {
        m_kcp->input(buffer);
    } else {
        deliverData(buffer);
    }
    return true;
}

void TunnelICMPV2::onSessionReply(const TD::SessionReply& reply) {
    if (reply.status == TD::kReplyStop) {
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
    m_sessionId = reply.sessionId;
    stopResendTimer();
    if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputConnected();
}

void TunnelICMPV2::deliverData(BufferPtr& buffer) {
    const size_t size = buffer->size();
    if (size < TD::kMinDatagram) {
        HXLOG_DEBUG("recv icmp buffer error, size:%d", int(size));
        return;
    }
    TD::DataDatagram data;
    const std::span<const uint8_t> datagram(buffer->c_data(), size);
    if (TD::parseDatagram(datagram, m_remoteEndpoint.isIpv6(), data) != TD::Kind::data) return;

    if (!data.fragment) {
        buffer->advance(data.headerSize);
    } else {
        sockaddr_union sender;
        fillSender(data.source, sender);
        std::lock_guard<std::mutex> lock(m_fragmentMutex);
        const TunnelReassembly result = reassembleTunnelFragment(m_reassembly, sender, data, *buffer);
        if (result == TunnelReassembly::waiting)
            HXLOG_TRACE("(icmp): this fragment packet, waiting reassembly");
        if (result != TunnelReassembly::complete) return;
    }
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    // The flow has one destination: no peer, and no key to learn a divert from.
    static const std::string kNoKey;
    session->sendToInput(buffer, {}, kNoKey);
    // An input that kept the buffer owns it now; read into a fresh one.
    if (buffer.use_count() > 1) buffer.reset();
}

void TunnelICMPV2::startKcp() {
    if (!m_kcpFlag) return;
    if (!m_kcp) m_kcp = std::make_shared<KcpUdpClient>();
    std::weak_ptr<TunnelICMPV2> weak = weak_from_this();
    const bool created =
        m_kcp->create(m_token, m_gameId, m_socket->socket, m_mtu, [weak](const BufferPtr& message) {
            std::shared_ptr<TunnelICMPV2> self = weak.lock();
            if (!self || !self->lockSession()) return;
            BufferPtr held = message;
            self->deliverData(held);
        });
    if (!created) {
        m_kcp->close();
        m_kcp.reset();
    }
}

void TunnelICMPV2::sessionLost(bool notAccepted) {
    if (notAccepted) m_accepted = false;
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("icmp session is not exist");
        return;
    }
    session->stop();
}

void TunnelICMPV2::switchBasicFlow(bool is4g) {
    try {
        if (!m_socket || !m_io) {
            HXLOG_ERROR("open icmp client failed");
            return;
        }
        const udp::endpoint relay = m_socket->socket->remote_endpoint();
        HXLOG_DEBUG("tunnel icmp switch basic flow, remote:%s:%d", relay.address().to_string().c_str(),
                    int(relay.port()));
        // The new socket's hook is asked for the path the flow moves to.
        m_remoteEndpoint.setIs4g(is4g);
        m_accepted = false;
        m_socket->close();
        m_socket.reset();
        if (m_kcp) {
            // The conversation was bound to the old socket.
            m_kcp->close();
            m_kcp.reset();
        }
        openSocket(*m_io, relay);
        std::weak_ptr<TunnelICMPV2> weak = weak_from_this();
        const std::shared_ptr<RelayDatagramSocket> socket = m_socket;
        socket->socket->async_connect(relay, [weak, socket](const boost::system::error_code& error) {
            std::shared_ptr<TunnelICMPV2> self = weak.lock();
            if (!self || socket != self->m_socket) return;
            if (error) {
                HXLOG_DEBUG("icmp session connect to server failed, code:%d, message:%s", error.value(),
                            error.message().c_str());
                self->sessionLost(false);
                return;
            }
            try {
                self->fillSessionData();
                self->asyncReadMessage({});
            } catch (const std::exception& e) {
                HXLOG_ERROR("send icmp msg failed, message:%s", e.what());
                self->sessionLost(false);
            }
        });
    } catch (const std::exception& e) {
        HXLOG_ERROR("icmp switch basic flow failed, message:%s", e.what());
    }
}

void TunnelICMPV2::cancel() {
    try {
        stopResendTimer();
        if (m_socket) m_socket->socket->cancel();
        if (m_kcp) m_kcp->stop();
    } catch (const std::exception& e) {
        HXLOG_ERROR("cancel icmp socket failed:%s", e.what());
    }
}

void TunnelICMPV2::close() {
    if (m_socket && m_accepted) {
        try {
            BufferPtr signal = newBuffer(TD::kCloseSignalSize);
            if (!signal) {
                HXLOG_ERROR("~TunnelICMPV2, send udp session close signal to socks5d server failed");
            } else {
                const auto bytes = TD::closeSignal();
                signal->write(bytes.data(), bytes.size());
                if (m_kcp) {
                    m_kcp->send(signal, 0);
                } else {
                    syncSend(signal);
                }
            }
        } catch (const std::exception& e) {
            HXLOG_DEBUG("close icmp failed, message:%s", e.what());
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
}

int TunnelICMPV2::getNativeHandle() {
    return m_socket ? m_socket->nativeHandle() : -1;
}

std::string TunnelICMPV2::toString() {
    if (!m_socket) {
        HXLOG_ERROR("get icmp end point udp socket is null");
        return "udp:";
    }
    return m_socket->describe();
}

}  // namespace hxproxy

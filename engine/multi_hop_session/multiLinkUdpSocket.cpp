/*
 * Runs one UDP link of a multi-link tunnel toward one relay. Frames go out through a KCP tunnel
 * manager, a UDP tunnel client, a KCP client over the link's own socket, or the socket directly,
 * tried in that order by which one was set up. When the link has its own socket, it is
 * non-blocking and connected to the relay, and a read loop drains it with recvmsg after each
 * readiness wait. Frames starting with the hop magic are relay replies to the connect frame;
 * others go through the KCP client or straight to the tunnel's receive callback. Until the relay
 * answers, checkConnect resends the stored connect frame and plain sends carry it in front;
 * failures end in reportError, which disables the link and calls the tunnel's error callback.
 */
#include "engine/multi_hop_session/multiLinkUdpSocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/udptunnel/udpTunnelClient.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Datagrams taken off the socket per wake-up before the loop runs others.
constexpr int kReadsPerWake = 64;

// Errors after which the read loop re-arms instead of failing the link; accepted tells whether the
// relay has already answered.
bool isTransientReadError(const boost::system::error_code& error, bool accepted) {
    // ECONNREFUSED: a port-unreachable for an earlier datagram. Before the
    // relay accepted the link it may be (re)starting, and the link waits for
    // it like for a silent relay; after, the relay that held the flow is gone.
    return error == asio::error::would_block || error == asio::error::try_again ||
           error == asio::error::interrupted || (error == asio::error::connection_refused && !accepted);
}

// A send that lost its datagram to a full queue, not to the path.
bool isTransientSendError(const boost::system::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again ||
           error == asio::error::no_buffer_space || error == asio::error::interrupted;
}

// The relay's answer in a complete hop frame (descrambled in place); none
// while the frame is incomplete.
std::optional<LinkReply> readReply(const BufferPtr& frame) {
    HopFrame::View view;
    // Parsed with descrambling on; any status other than ok, including a frame that is still
    // incomplete, yields no reply.
    if (HopFrame::parse(std::span<uint8_t>(frame->data(), frame->size()), true, view) != HopFrame::Status::ok)
        return std::nullopt;
    return readLinkReply(view);
}

}  // namespace

// Wraps the asio socket so a read handler can compare the object it captured with m_socket and
// tell that the link was closed in the meantime.
struct MultiLinkUdpSocket::Socket {
    explicit Socket(asio::io_context& io) : socket(std::make_shared<udp::socket>(io)) {}
    KcpUdpSocketPtr socket;
};

MultiLinkUdpSocket::MultiLinkUdpSocket() = default;
MultiLinkUdpSocket::~MultiLinkUdpSocket() = default;

void MultiLinkUdpSocket::init(asio::io_context& io, const std::shared_ptr<EndPointAdapter>& remote,
                              ReceiveCallback onReceive, LinkErrorCallback onLinkError, bool noOwnSocket) {
    m_onReceive = std::move(onReceive);
    m_onLinkError = std::move(onLinkError);
    // A private copy of the path endpoint.
    m_remote = std::make_shared<EndPointAdapter>(*remote);
    auto socket = std::make_shared<Socket>(io);
    // The Socket object exists even in tunnel mode, where it stays closed: onTunnelMessage posts
    // through its executor, and the UDP tunnel client is given its socket.
    m_socket = socket;
    // With a tunnel carrying the frames, no socket is opened and reading never starts.
    if (noOwnSocket) return;

    const udp::endpoint relay = m_remote->toUdpEndpoint();
    socket->socket->open(relay.protocol());
    // Non-blocking, so sends and the recvmsg drain never stall the engine loop.
    socket->socket->non_blocking(true);
    const int fd = static_cast<int>(socket->socket->native_handle());
    ClientConfigure* settings = ClientConfigure::instance();
    const ClientConfig& game = settings->getClientConfig(m_remote->getGameId());
    // The game's socket-protect hook, if set, gets the descriptor before any traffic.
    if (game.m_socketProtect) game.m_socketProtect(fd, m_remote->getIs4g());
    if (!settings->m_localAddress.empty()) {
        const asio::ip::address local = asio::ip::make_address(settings->m_localAddress);
        // A configured local address is bound only when its family matches the relay's; otherwise
        // the system picks one.
        if (local.is_v6() == relay.address().is_v6()) socket->socket->bind(udp::endpoint(local, 0));
    }
    // Off the tun's routes: tied to the uplink (a relay on loopback is a test's).
    if (!relay.address().is_loopback()) {
        if (const int error = hxplatform::netif::bindToUplink(fd))
            throw boost::system::system_error(error, boost::system::system_category(), "bind to uplink");
    }
    // Connecting fixes the peer: plain send needs no address, the kernel delivers only the relay's
    // datagrams, and a port-unreachable surfaces as ECONNREFUSED.
    socket->socket->connect(relay);
    startRead();
}

void MultiLinkUdpSocket::startRead() {
    if (!m_socket || !m_socket->socket->is_open()) return;
    // Allocated once, with its headroom remembered so each read can restore it.
    if (!m_readBuffer) {
        m_readBuffer = newBuffer(kReceivePayload);
        m_readHeadroom = m_readBuffer->offset();
    }
    auto socket = m_socket;
    // Waits only for readiness; onReadable does the reading, and the captured Socket shows which
    // socket this wait belongs to.
    socket->socket->async_wait(udp::socket::wait_read,
                               [self = shared_from_this(), socket](const boost::system::error_code& error) {
                                   self->onReadable(socket, error);
                               });
}

void MultiLinkUdpSocket::onReadable(const std::shared_ptr<Socket>& socket,
                                    const boost::system::error_code& waitError) {
    boost::system::error_code error = waitError;
    // Reads until an error, 64 datagrams, or the socket being replaced by a close() made inside a
    // callback.
    for (int reads = 0; !error && reads < kReadsPerWake && socket == m_socket; ++reads) {
        // One buffer serves every datagram, so whoever receives it must be done with it before the
        // next read.
        BufferPtr buffer = m_readBuffer;
        buffer->reset_size();
        buffer->set_offset(m_readHeadroom);
        iovec part{buffer->data(), buffer->max_size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t received =
            ::recvmsg(static_cast<int>(socket->socket->native_handle()), &message, MSG_DONTWAIT);
        // would_block here means the queue is drained; it counts as transient below, and reading
        // re-arms.
        if (received < 0) {
            error.assign(errno, boost::system::system_category());
            break;
        }
        // A datagram larger than the buffer is cut by the kernel, so it is dropped whole.
        if (message.msg_flags & MSG_TRUNC) {
            HXLOG_DEBUG("multi link udp datagram of more than %zu bytes dropped", part.iov_len);
            continue;
        }
        buffer->set_size(size_t(received));

        if (HopFrame::hasMagic(std::span<const uint8_t>(buffer->c_data(), buffer->size()))) {
            if (buffer->size() <= 5) {
                HXLOG_ERROR("invaild UDP header length:%d", int(buffer->size()));
                continue;
            }
            if (!onConnectReply(buffer)) return;  // the read loop ends here
            continue;
        }
        // With a KCP client the datagram is KCP input, and its payload arrives later through the
        // client's callback to onMessage.
        if (m_kcpClient) {
            m_kcpClient->input(buffer);
        } else {
            onMessage(buffer);
        }
    }
    // A replaced socket means this link was closed; the handler neither re-arms nor reports.
    if (socket != m_socket) return;
    if (error && !isTransientReadError(error, m_connected.load() != 0)) {
        HXLOG_DEBUG("multi link tunnel udp read message failed, error:%u message:%s", unsigned(error.value()),
                    error.message().c_str());
        // operation_aborted comes from cancel() or close(); it ends reading without counting as a
        // link failure.
        if (error != asio::error::operation_aborted) reportError();
        return;
    }
    startRead();
}

bool MultiLinkUdpSocket::onConnectReply(const BufferPtr& frame) {
    const std::optional<LinkReply> reply = readReply(frame);
    if (!reply) return true;  // incomplete: ignored
    switch (*reply) {
        case LinkReply::success:
            // exchange lets only the first success fire onConnected and drop the stored connect
            // frame; repeats are ignored.
            if (!m_connected.exchange(1)) {
                if (m_onConnected) m_onConnected();
                m_connectMsg.reset();
            }
            return true;
        case LinkReply::close:
            // The relay closed the link: the link is disabled and reported, and reading stops.
            reportError();
            m_connectMsg.reset();
            return false;
        case LinkReply::noResult:
        case LinkReply::refused:
            // Reading stops without a report. checkConnect then finds no connect frame and reports
            // the link once kConnectChecks attempts have passed.
            m_connectMsg.reset();
            return false;
    }
    return false;
}

void MultiLinkUdpSocket::onMessage(const BufferPtr& frame) {
    if (frame->size() <= 5) {
        HXLOG_ERROR("invaild UDP header length:%d", int(frame->size()));
        return;
    }
    if (HopFrame::hasMagic(std::span<const uint8_t>(frame->c_data(), frame->size()))) {
        // Once data flows, only a refusal of the link counts; a reply
        // without a result says nothing.
        const std::optional<LinkReply> reply = readReply(frame);
        // A close also reports the link; a refusal only drops the stored connect frame.
        if (reply && (*reply == LinkReply::close || *reply == LinkReply::refused)) {
            if (*reply == LinkReply::close) reportError();
            m_connectMsg.reset();
        }
        return;
    }
    // Any data frame shows the relay took the link, which ends connect-frame prepending;
    // onConnected is not fired on this path.
    m_connected = 1;
    if (m_onReceive) m_onReceive(frame);
}

void MultiLinkUdpSocket::handleMessage(const BufferPtr& frame) {
    if (!frame) return;
    // For tunnel frames, data size is checked inside onMessage, and replies are checked here
    // before parsing.
    if (!HopFrame::hasMagic(std::span<const uint8_t>(frame->c_data(), frame->size()))) {
        onMessage(frame);
        return;
    }
    if (frame->size() <= 5) {
        HXLOG_ERROR("invaild UDP header length:%d", int(frame->size()));
        return;
    }
    // The result is unused: no read loop runs for tunnel frames.
    onConnectReply(frame);
}

void MultiLinkUdpSocket::onTunnelMessage(BufferPtr frame) {
    // The UDP tunnel's own thread: hand the frame to the engine's loop.
    auto socket = m_socket;
    if (!socket) return;
    // Posting keeps all link state on the engine loop; self is captured so the link lives until
    // the frame is handled.
    asio::post(socket->socket->get_executor(),
               [self = shared_from_this(), frame = std::move(frame)] { self->handleMessage(frame); });
}

void MultiLinkUdpSocket::reportError() {
    // Whatever failed, the link takes no more frames and the tunnel counts
    // it out.
    m_disabled = 1;
    // Reported with the link's current number; the tunnel's callback also knows the link object
    // itself.
    if (m_onLinkError) m_onLinkError(getNativeHandle());
}

size_t MultiLinkUdpSocket::send(const BufferPtr& frame) {
    // A disabled link takes no frames, and the tunnel then treats it as unusable.
    if (m_disabled || !frame) return 0;
    try {
        return sendRaw(frame);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("multi link tunnel send udp msg failed, message:%s", e.what());
        // The relay that accepted the link cannot be reached any more.
        if (m_connected) reportError();
        return 0;
    }
}

size_t MultiLinkUdpSocket::sendRaw(const BufferPtr& frame) {
    // A frame no tunnel took counts as not sent.
    if (m_kcpTunnelMgr) return m_kcpTunnelMgr->sendMsg(frame, shared_from_this());
    if (m_udpTunnelClient) {
        // The client tags the datagram with its id in place: it gets a copy,
        // since the same frame goes to every link.
        BufferPtr copy = newBuffer(uint32_t(frame->size()));
        copy->write(frame->c_data(), frame->size());
        // When the client takes the copy, the full frame size is reported.
        return m_udpTunnelClient->sendMsg(std::move(copy)) != 0 ? frame->size() : 0;
    }
    if (!m_socket) return 0;
    if (m_kcpClient) return m_kcpClient->send(frame, 0);
    // The connect frame and the data go in one datagram: a 120-byte connect frame and a 1000-byte
    // frame go as 1120 bytes.
    if (m_connectMsg && !m_connected) {
        // Until the relay answers, each datagram announces the flow again.
        BufferPtr both = newBuffer(uint32_t(m_connectMsg->size() + frame->size()));
        both->write(m_connectMsg->c_data(), m_connectMsg->size());
        both->write(frame->c_data(), frame->size());
        return sendOnSocket(both->c_data(), both->size());
    }
    return sendOnSocket(frame->c_data(), frame->size());
}

size_t MultiLinkUdpSocket::sendOnSocket(const uint8_t* data, size_t size) {
    boost::system::error_code error;
    const size_t sent = m_socket->socket->send(asio::const_buffer(data, size), 0, error);
    // Transient errors are counted and give 0; others throw to send(), which logs them and may
    // report the link.
    if (isTransientSendError(error)) {
        // A full socket buffer loses the datagram rather than stall the loop.
        ++m_droppedSends;
        return 0;
    }
    if (error) throw boost::system::system_error(error, "send");
    return sent;
}

size_t MultiLinkUdpSocket::sendConnectMsg(const BufferPtr& frame) {
    if (!frame) return 0;
    try {
        size_t result = 0;
        // Over the KCP tunnel, the connect frame opens a new stream.
        if (m_kcpTunnelMgr) {
            m_kcpTunnelMgr->sendMsgOnNewStream(frame, shared_from_this());
        } else if (m_udpTunnelClient) {
            m_udpTunnelClient->sendConnectMsg(frame);
        } else if (m_socket && m_socket->socket->is_open()) {
            // Through the tunnels the result stays 0, even when the frame went out.
            result = sendOnSocket(frame->c_data(), frame->size());
        } else {
            return 0;
        }
        // Stored for resends by checkConnect and for prepending in sendRaw, but only when some
        // path existed to send it.
        m_connectMsg = frame;
        return result;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("multi link tunnel send connect udp msg failed, message:%s", e.what());
        return 0;
    }
}

bool MultiLinkUdpSocket::checkConnect() {
    // Still unanswered after kConnectChecks attempts: the link is reported and counted as done, so
    // the tunnel's check stops waiting on it.
    if (!m_connected && m_connectAttempts >= kConnectChecks) {
        reportError();
        return true;
    }
    // A connected link is done; the counter has no further effect once m_connected is set.
    if (m_connected) {
        ++m_connectAttempts;
        return true;
    }
    // Resends by the same path sendConnectMsg used, with errors only logged.
    try {
        if (!m_connectMsg) {
            HXLOG_ERROR("multi link tunnel udp connect buffer is null, cannot send connect msg");
        } else if (m_kcpTunnelMgr) {
            m_kcpTunnelMgr->sendMsg(m_connectMsg, shared_from_this());
        } else if (m_udpTunnelClient) {
            m_udpTunnelClient->sendConnectMsg(m_connectMsg);
        } else if (m_socket && m_socket->socket->is_open()) {
            sendOnSocket(m_connectMsg->c_data(), m_connectMsg->size());
        } else {
            HXLOG_ERROR("multi link tunnel udp socket is not initialized, cannot send connect msg");
        }
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("multi link tunnel check udp connect failed, message:%s", e.what());
    }
    // Each unanswered check counts, even when nothing could be sent.
    ++m_connectAttempts;
    return false;
}

void MultiLinkUdpSocket::setKcpTunnelMgr(const std::shared_ptr<KcpTunnelMgr>& manager) {
    m_kcpTunnelMgr = manager;
    HXLOG_DEBUG("MultiLinkUdpSocket setKcpTunnelMgr kcpTunnelMgr:%p, this:%p, Node:%s",
                static_cast<void*>(manager.get()), static_cast<void*>(this),
                m_remote ? m_remote->toString().c_str() : "");
}

void MultiLinkUdpSocket::createUdpTunnelClient(const std::string& connectId,
                                               const std::shared_ptr<EndPointAdapter>& remote) {
    // Created at most once, and only for a given endpoint.
    if (m_udpTunnelClient || !remote) return;
    std::weak_ptr<MultiLinkUdpSocket> weak = shared_from_this();
    // Passes the client shared ownership of the asio socket, when there is one.
    std::shared_ptr<void> holder = m_socket ? std::shared_ptr<void>(m_socket->socket) : nullptr;
    m_udpTunnelClient = std::make_shared<UdpTunnelClient>(
        connectId, remote->getAddressString(), remote->getPort(), std::move(holder), [weak](BufferPtr frame) {
            if (auto self = weak.lock()) self->onTunnelMessage(std::move(frame));
        });
    m_udpTunnelClient->allocateTunnelId();
}

void MultiLinkUdpSocket::createKcpClient(uint32_t conv, uint16_t mtu) {
    // An existing client is reused; conv and MTU are stored either way.
    if (!m_kcpClient) m_kcpClient = std::make_shared<KcpUdpClient>();
    m_kcpConv = conv;
    m_kcpMtu = mtu;
    std::weak_ptr<MultiLinkUdpSocket> weak = shared_from_this();
    const bool created = m_socket && m_kcpClient->create(conv, m_remote ? m_remote->getGameId() : 0,
                                                         m_socket->socket, mtu, [weak](BufferPtr frame) {
                                                             if (auto self = weak.lock())
                                                                 self->onMessage(frame);
                                                         });
    // On failure, or without a socket, the client is discarded, and the link falls back to plain
    // datagrams in both sendRaw and onReadable.
    if (!created) {
        m_kcpClient->close();
        m_kcpClient.reset();
    }
}

int32_t MultiLinkUdpSocket::getNativeHandle() {
    // The number follows the mode: the KCP tunnel's session id, the UDP tunnel id, otherwise the
    // socket descriptor, or -1 when closed.
    if (m_kcpTunnelMgr) return m_kcpTunnelMgr->getSessionId(shared_from_this());
    if (m_udpTunnelClient) return m_udpTunnelClient->getTunnelId();
    if (m_socket) return m_socket->socket->is_open() ? int32_t(m_socket->socket->native_handle()) : -1;
    return -1;
}

std::string MultiLinkUdpSocket::getRemoteAddress() {
    return m_remote ? m_remote->getAddressString() : std::string();
}

void MultiLinkUdpSocket::close() {
    if (m_socket) {
        // m_socket is cleared before closing, so the read handler woken by the close sees a
        // replaced socket and stops.
        auto socket = std::move(m_socket);
        m_socket.reset();
        boost::system::error_code ignored;
        socket->socket->close(ignored);
    }
    if (m_kcpClient) {
        m_kcpClient->close();
        m_kcpClient.reset();
    }
    if (m_udpTunnelClient) {
        // The tunnel id and the KCP tunnel binding are released, so neither tunnel routes to this
        // link any longer.
        m_udpTunnelClient->freeTunnelId();
        m_udpTunnelClient.reset();
    }
    if (m_kcpTunnelMgr) {
        m_kcpTunnelMgr->unbindClient(shared_from_this());
        m_kcpTunnelMgr.reset();
    }
}

void MultiLinkUdpSocket::cancel() {
    try {
        // Cancelling completes the pending wait with operation_aborted, which ends reading without
        // a report.
        if (m_socket) m_socket->socket->cancel();
        if (m_kcpClient) m_kcpClient->stop();
    } catch (const boost::system::system_error& e) {
        HXLOG_DEBUG("cancel udp socket failed:%s", e.what());
    }
}

}  // namespace hxproxy

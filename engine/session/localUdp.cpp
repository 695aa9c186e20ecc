/*
 * Runs the local UDP output of a flow. init opens one unconnected socket for the destination's
 * family, offers it to the game's socket hook and binds it. It also pins the socket to the uplink
 * unless the destination is loopback, then starts the read loop. Reads wait for readability, then
 * take one datagram with recvmsg so that its sender comes with it; each datagram goes to the
 * session with a shared sender address, and the loop rearms. Sends go to the flow's destination or
 * to a named endpoint, and in two acceleration modes DNS queries go to the configured DNS server.
 */
#include "engine/session/localUdp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/localSocketIo.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Acceleration modes whose DNS queries go to the configured DNS server.
constexpr uint32_t kAccModeDnsRedirectA = 10;
constexpr uint32_t kAccModeDnsRedirectB = 13;
// Destination port that marks a datagram as a DNS query for the redirect in send.
constexpr uint16_t kDnsPort = 53;

// Where the part of a datagram lands that the read buffer cannot hold, so
// that no datagram is cut: every loop thread has one, as large as any UDP
// payload can be.
thread_local std::array<uint8_t, 65536> t_overflow;

}  // namespace

// Kept behind a shared pointer that close resets, which is why send, cancel, toString and the read
// loop test it before each use.
struct LocalUdp::Socket {
    explicit Socket(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    // Where send and asyncSend go when no remote is given; set once in init from the remote
    // endpoint.
    udp::endpoint destination;
    // The sender of the last datagram, reused while nobody else holds it.
    std::shared_ptr<sockaddr_union> sender;
};

LocalUdp::LocalUdp(const EndPointAdapter& remote) : OutputTransportBase(remote) {}

LocalUdp::~LocalUdp() = default;

void LocalUdp::init(asio::io_context& io, const EndPointAdapter& remote, const std::string& dnsServer) {
    m_remoteEndpoint = remote;
    m_gameId = remote.getGameId();
    m_dnsServer.clear();
    // An unparseable DNS server is logged and dropped, so m_dnsServer is either empty or a valid
    // address literal, and send redirects only when it is non-empty.
    if (!dnsServer.empty()) {
        boost::system::error_code invalid;
        asio::ip::make_address(dnsServer, invalid);
        if (invalid) {
            HXLOG_ERROR("local udp dns server %s is not an address, queries keep their destination",
                        dnsServer.c_str());
        } else {
            m_dnsServer = dnsServer;
        }
    }
    const udp::endpoint destination = m_remoteEndpoint.toUdpEndpoint();

    m_socket = std::make_shared<Socket>(io);
    m_socket->destination = destination;
    m_socket->socket.open(destination.protocol());
    unusedOperation();
    // The hook sees the socket before it is bound; the descriptor it returns is the one pinned to
    // the uplink below.
    const int fd = offerToSocketHook(m_socket->socket, m_gameId, m_remoteEndpoint.getIs4g());

    ClientConfigure* settings = ClientConfigure::instance();

    const std::string& bindAddress = settings->m_localAddress;
    // The configured local address applies only to IPv4 destinations, and an IPv6 destination
    // always binds the IPv6 wildcard; port 0 lets the system pick. A bind address that is not an
    // IPv4 literal makes make_address_v4 throw.
    if (!bindAddress.empty() && destination.address().is_v4()) {
        m_socket->socket.bind(udp::endpoint(asio::ip::make_address_v4(bindAddress), 0));
    } else if (destination.address().is_v4()) {
        m_socket->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
    } else {
        m_socket->socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
    }
    // Loopback destinations stay off the uplink; for any other, a nonzero error from bindToUplink
    // throws, so init fails as a whole and the read loop is never started.
    if (!destination.address().is_loopback()) {
        if (const int error = hxplatform::netif::bindToUplink(fd))
            throw boost::system::system_error(error, boost::system::system_category(), "bind to uplink");
    }
    // An empty buffer makes asyncReadMessage allocate the first frame buffer.
    asyncReadMessage({});
}

// Looks the game up on every call, so a change of its acceleration mode takes effect on the next
// send; a game unknown to the configuration never redirects.
bool LocalUdp::redirectsDns() const {
    const std::shared_ptr<GameBaseE> game = ConfigManagerAgg::instance()->getGameBaseE(m_gameId);
    if (!game) return false;
    const uint32_t mode = game->getAccMode();
    return mode == kAccModeDnsRedirectA || mode == kAccModeDnsRedirectB;
}

size_t LocalUdp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    // After close the socket pointer is null, and sending reports 0 bytes, the same value a failed
    // send returns.
    if (!m_socket) {
        HXLOG_DEBUG("send local message failed, udp socket is null");
        return 0;
    }
    const asio::const_buffer content(buffer->c_data(), buffer->size());
    boost::system::error_code error;
    size_t sent = 0;
    if (!remote) {
        sent = m_socket->socket.send_to(content, m_socket->destination, 0, error);
    } else {
        // All three conditions must hold. The address is rewritten in the caller's adapter, so
        // that adapter still names the DNS server after this call.
        if (remote->getPort() == kDnsPort && !m_dnsServer.empty() && redirectsDns())
            remote->setAddress(m_dnsServer);
        sent = m_socket->socket.send_to(content, remote->toUdpEndpoint(), 0, error);
    }
    // Errors are logged and mapped to 0, so a caller cannot tell a failed send from one of an
    // empty buffer.
    if (error) {
        HXLOG_DEBUG("send local udp msg failed, message:%s", error.message().c_str());
        return 0;
    }
    return sent;
}

size_t LocalUdp::recv(const BufferPtr& buffer) {
    boost::system::error_code error;
    // The error code stays local; only the byte count from receiveLocalNow reaches the caller.
    return receiveLocalNow(m_socket ? &m_socket->socket : nullptr, "udp", buffer, error);
}

// The destination is copied into the send lambda when the call is made, so the send itself does
// not read m_socket again.
void LocalUdp::asyncSend(BufferPtr buffer, IoHandler handler) {
    asyncSendLocal(m_socket ? &m_socket->socket : nullptr, "udp", "LocalUdp::asyncSend", this,
                   std::move(buffer), std::move(handler),
                   [destination = m_socket ? m_socket->destination : udp::endpoint()](
                       udp::socket& socket, asio::const_buffer content, auto completion) {
                       socket.async_send_to(content, destination, std::move(completion));
                   });
}

void LocalUdp::asyncRecv(BufferPtr buffer, IoHandler handler) {
    asyncReceiveLocal(m_socket ? &m_socket->socket : nullptr, "udp", this, std::move(buffer),
                      std::move(handler));
}

// A buffer handed back from the last read is reset and reused; null means the input kept the
// previous one, so a fresh frame buffer is made.
void LocalUdp::asyncReadMessage(BufferPtr buffer) {
    if (!buffer) {
        buffer = newFrameBuffer();
    } else {
        resetFrameBuffer(*buffer);
    }
    // Tested after the buffer work, so a closed transport ends the loop here.
    if (!m_socket) return;
    startReceive(std::move(buffer));
}

// The handler holds a shared pointer to this object, so it stays alive until the wait completes or
// is cancelled.
void LocalUdp::startReceive(BufferPtr buffer) {
    // Wait, then read with recvmsg: the sender and a datagram of any size
    // come in one call.
    m_socket->socket.async_wait(
        udp::socket::wait_read,
        [self = shared_from_this(), buffer = std::move(buffer)](
            const boost::system::error_code& error) mutable { self->onReadable(error, std::move(buffer)); });
}

bool LocalUdp::receiveDatagram(BufferPtr& buffer, sockaddr_union& sender, boost::system::error_code& error) {
    const size_t room = buffer->max_size();
    // Two segments: the kernel fills the frame buffer first, then the per-thread overflow.
    // MSG_TRUNC therefore appears only for a datagram longer than room plus the overflow size.
    iovec parts[2] = {{buffer->data(), room}, {t_overflow.data(), t_overflow.size()}};
    sockaddr_storage from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // MSG_DONTWAIT keeps the loop thread from blocking if the datagram that made the socket
    // readable is already gone.
    const ssize_t received =
        ::recvmsg(static_cast<int>(m_socket->socket.native_handle()), &message, MSG_DONTWAIT);
    if (received < 0) {
        // Nothing waiting or an interrupted call is not an error: false with no error code makes
        // onReadable wait again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            error.assign(errno, boost::system::system_category());
        return false;
    }
    // A datagram too large for both segments is dropped without an error, so the loop goes on
    // reading.
    if (message.msg_flags & MSG_TRUNC) {
        HXLOG_WARN("local udp datagram of more than %zu bytes dropped", room + t_overflow.size());
        return false;
    }
    // A sender address that fromNativeSockaddr does not accept drops the datagram the same way.
    if (!fromNativeSockaddr(reinterpret_cast<const sockaddr*>(&from), message.msg_namelen, sender))
        return false;
    const size_t bytes = static_cast<size_t>(received);
    // Example: with room 1500, a 1200-byte datagram just sets the size to 1200. A 3000-byte one
    // gets a new buffer of offset + 3000 bytes, taking 1500 bytes from the frame buffer and 1500
    // from the overflow.
    if (bytes <= room) {
        buffer->set_size(bytes);
        return true;
    }
    // Rare: a datagram larger than a read frame gets a buffer of its own
    // size, with the same head room, which later reads reuse.
    BufferPtr larger = BufferAllocated::create(buffer->offset() + bytes, 0);
    larger->init_headroom(buffer->offset());
    larger->write(buffer->c_data(), room);
    larger->write(t_overflow.data(), bytes - room);
    buffer = std::move(larger);
    return true;
}

// Completion of the readiness wait. A wait error, such as a cancel or close, or a read error ends
// the loop here without starting another read.
void LocalUdp::onReadable(const boost::system::error_code& waitError, BufferPtr buffer) {
    boost::system::error_code error = waitError;
    sockaddr_union sender;
    bool received = false;
    // The read is skipped when the wait failed or the transport was closed meanwhile.
    if (!error && m_socket) received = receiveDatagram(buffer, sender, error);
    if (error) {
        // The session is kept: its idle deadline ends the flow.
        HXLOG_DEBUG("local udp bind read message failed, error:%u message:%s",
                    static_cast<unsigned>(error.value()), error.message().c_str());
        return;
    }
    if (!m_socket) return;
    // A spurious wakeup or a dropped datagram: wait again with the same buffer.
    if (!received) {
        startReceive(std::move(buffer));
        return;
    }
    std::shared_ptr<sockaddr_union>& peer = m_socket->sender;
    // The sender object is overwritten in place only when no consumer of an earlier datagram still
    // holds it; otherwise a new one is made, so a held address never changes under its holder.
    if (peer && peer.use_count() == 1) {
        *peer = sender;
    } else {
        peer = std::make_shared<sockaddr_union>(sender);
    }
    std::shared_ptr<Session> session = lockSession();
    // Without a session no new read is started, so the loop ends here.
    if (!session) {
        HXLOG_DEBUG("local udp shared session is nullptr");
        return;
    }
    session->sendToInput(buffer, peer, m_remoteEndpoint.getEndPointType());
    // An input that kept the buffer owns it now; read into a fresh one.
    if (buffer.use_count() > 1) buffer.reset();
    asyncReadMessage(std::move(buffer));
}

void LocalUdp::cancel() {
    if (!m_socket) return;
    boost::system::error_code error;
    m_socket->socket.cancel(error);
    if (error) HXLOG_DEBUG("cancel local udp socket failed:%s", error.message().c_str());
}

void LocalUdp::close() {
    m_open = false;
    if (!m_socket) return;
    boost::system::error_code ignored;
    m_socket->socket.close(ignored);
    m_socket.reset();
}

int LocalUdp::getNativeHandle() {
    return m_socket && m_socket->socket.is_open() ? static_cast<int>(m_socket->socket.native_handle()) : -1;
}

std::string LocalUdp::toString() {
    if (!m_socket) {
        HXLOG_DEBUG("get local end point udp socket is null");
        return "udp:";
    }
    boost::system::error_code error;
    std::string local = "0.0.0.0";
    uint16_t localPort = 0;
    const udp::endpoint bound = m_socket->socket.local_endpoint(error);
    if (error) {
        HXLOG_DEBUG("local udp get local address failed, message:%s", error.message().c_str());
    } else {
        local = bound.address().to_string();
        localPort = bound.port();
    }
    std::string peer = "0.0.0.0";
    uint16_t peerPort = 0;
    const udp::endpoint connected = m_socket->socket.remote_endpoint(error);
    if (error) {
        HXLOG_DEBUG("local udp get remote address failed, message:%s", error.message().c_str());
    } else {
        peer = connected.address().to_string();
        peerPort = connected.port();
    }
    return "udp:" + local + "|" + std::to_string(localPort) + "|" + peer + "|" + std::to_string(peerPort);
}

}  // namespace hxproxy

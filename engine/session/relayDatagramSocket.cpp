/*
 * Wraps the UDP socket a tunnel uses to reach its relay. open() picks the socket's family from the
 * relay's address, binds it to the configured local address when the families match, runs the
 * game's socket-protect hook and ties the socket to the uplink. readOne is a non-blocking read
 * that drops any datagram too large for the buffer. The async calls keep the buffer and an owner
 * object alive until their handler runs. describe and nativeHandle serve logs and owners, and
 * relayTokenOf builds the token field from a login's token.
 */
#include "engine/session/relayDatagramSocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

RelayDatagramSocket::RelayDatagramSocket(asio::io_context& io, const char* name, const char* owner)
    : socket(std::make_shared<udp::socket>(io)), m_name(name), m_owner(owner) {}

std::shared_ptr<RelayDatagramSocket> RelayDatagramSocket::open(asio::io_context& io,
                                                               const EndPointAdapter::UdpEndpoint& relay,
                                                               uint32_t gameId, bool is4g, const char* name,
                                                               const char* owner) {
    const bool ipv6 = relay.address().is_v6();
    auto result = std::make_shared<RelayDatagramSocket>(io, name, owner);
    result->socket->open(ipv6 ? udp::v6() : udp::v4());
    const int fd = static_cast<int>(result->socket->native_handle());
    ClientConfigure* settings = ClientConfigure::instance();
    const std::string& bindAddress = settings->m_localAddress;
    if (!bindAddress.empty()) {
        const asio::ip::address local = asio::ip::make_address(bindAddress);
        // A configured address of the other family is skipped and the socket stays unbound; port 0
        // lets the system choose one. An address that does not parse makes make_address throw out
        // of open.
        if (local.is_v6() == ipv6) result->socket->bind(udp::endpoint(local, 0));
    }
    const ClientConfig& game = settings->getClientConfig(gameId);
    // The hook runs only when the game's configuration has one, and it gets the raw descriptor
    // together with the is4g flag.
    if (game.m_socketProtect) game.m_socketProtect(fd, is4g);
    // Off the tun's routes: tied to the uplink (a relay on loopback is a test's).
    if (!relay.address().is_loopback()) {
        // A nonzero result is an errno value, thrown as system_error; the half-built socket is
        // then released along with `result`.
        if (const int error = hxplatform::netif::bindToUplink(fd))
            throw boost::system::system_error(error, boost::system::system_category(), "bind to uplink");
    }
    return result;
}

RelayDatagramSocket::Read RelayDatagramSocket::readOne(BufferPtr& buffer, boost::system::error_code& error) {
    // recvmsg, unlike asio's receive, tells a cut datagram apart.
    const size_t room = buffer->max_size();
    iovec part{buffer->data(), room};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // MSG_DONTWAIT returns at once. When nothing is queued, errno (EAGAIN or EWOULDBLOCK) lands in
    // `error` as Read::failed, so the caller must tell this case apart from a real failure.
    const ssize_t received = ::recvmsg(static_cast<int>(socket->native_handle()), &message, MSG_DONTWAIT);
    if (received < 0) {
        error.assign(errno, boost::system::system_category());
        return Read::failed;
    }
    if (message.msg_flags & MSG_TRUNC) {
        HXLOG_DEBUG("tunnel %s datagram of more than %zu bytes dropped", m_name, room);
        return Read::truncated;
    }
    // The size is set only for a whole datagram.
    buffer->set_size(size_t(received));
    return Read::datagram;
}

void RelayDatagramSocket::asyncSend(BufferPtr buffer, IoHandler handler, std::shared_ptr<void> owner) {
    try {
        // The content view is taken before `buffer` is moved into the completion. Moving the
        // pointer does not move the bytes, so the view stays valid while the lambda holds the
        // buffer.
        const asio::const_buffer content(buffer->c_data(), buffer->size());
        socket->async_send(
            content, [owner = std::move(owner), buffer = std::move(buffer), handler = std::move(handler)](
                         const boost::system::error_code& error, size_t bytes) { handler(error, bytes); });
    } catch (const std::exception& e) {
        // When starting the send throws, the error is only logged and the handler never runs.
        HXLOG_ERROR("%s::asyncSend, messgge:%s", m_owner, e.what());
    }
}

void RelayDatagramSocket::asyncRecv(BufferPtr buffer, IoHandler handler, std::shared_ptr<void> owner) {
    const asio::mutable_buffer room(buffer->data(), buffer->max_size());
    socket->async_receive(
        room, [owner = std::move(owner), buffer = std::move(buffer), handler = std::move(handler)](
                  const boost::system::error_code& error, size_t bytes) {
            // The size is set only on success; the handler still gets the error and the byte count
            // either way.
            if (!error) buffer->set_size(bytes);
            handler(error, bytes);
        });
}

// Parts that cannot be read stay empty, with port 0. A socket with no connected peer logs an error
// but still yields a line of the form "udp:local|port||0".
std::string RelayDatagramSocket::describe() const {
    boost::system::error_code error;
    std::string local, peer;
    uint16_t localPort = 0, peerPort = 0;
    const udp::endpoint bound = socket->local_endpoint(error);
    if (!error) {
        local = bound.address().to_string();
        localPort = bound.port();
    }
    const udp::endpoint connected = socket->remote_endpoint(error);
    if (error) {
        HXLOG_ERROR("tunnel %s get remote address failed, message:%s", m_name, error.message().c_str());
    } else {
        peer = connected.address().to_string();
        peerPort = connected.port();
    }
    return "udp:" + local + "|" + std::to_string(localPort) + "|" + peer + "|" + std::to_string(peerPort);
}

int RelayDatagramSocket::nativeHandle() const {
    // Returns -1 once the socket is closed, so it matches what owners expect from an output with
    // no socket.
    return socket->is_open() ? static_cast<int>(socket->native_handle()) : -1;
}

void RelayDatagramSocket::close() {
    // Errors are ignored, so calling close on an already closed socket does nothing.
    boost::system::error_code ignored;
    socket->close(ignored);
}

TunnelDatagram::RelayToken relayTokenOf(uint32_t token, const BufferPtr& tokenBytes) {
    TunnelDatagram::RelayToken result;
    // The 32-bit token is copied in host byte order.
    std::memcpy(result.head.data(), &token, 4);
    // A login token shorter than 16 bytes leaves the rest of the field zero.
    if (tokenBytes)
        std::memcpy(result.rest.data(), tokenBytes->c_data(), std::min(tokenBytes->size(), result.rest.size()));
    return result;
}

}  // namespace hxproxy

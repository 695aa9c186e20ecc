/*
 * Plain-TCP relay connection that wraps one asio tcp::socket behind a private Socket struct. Async
 * calls forward straight to the socket with the caller's handler; blocking calls turn error codes
 * into boost::system::system_error, while shutdown, bind, close and cancel log their failures and
 * return. m_open is set only by open() and cleared by close(), so a socket that asyncConnect or
 * connect opened itself leaves isOpen() false.
 */
#include "engine/session/tcpHandshake.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "engine/log/nuvixLog.h"
#include "engine/session/streamSocket.h"

namespace hxproxy {

using boost::asio::ip::tcp;

// Keeps the asio socket type out of the header.
struct TCPHandshake::Socket {
    explicit Socket(boost::asio::io_context& io) : socket(io) {}
    tcp::socket socket;
};

TCPHandshake::TCPHandshake(boost::asio::io_context& io) : m_socket(std::make_unique<Socket>(io)) {}

TCPHandshake::~TCPHandshake() = default;

void TCPHandshake::asyncConnect(const Endpoint& endpoint, ConnectHandler handler) {
    tcp::socket& socket = m_socket->socket;
    // A socket already opened through open() or bind is reused as it is.
    if (!socket.is_open()) {
        boost::system::error_code ec;
        openRelaySocket(socket, endpoint.protocol(), ec);
        if (ec) {
            // An open failure is posted, so the handler never runs inside asyncConnect itself, as
            // with a real completion.
            boost::asio::post(socket.get_executor(), [handler = std::move(handler), ec] { handler(ec); });
            return;
        }
    }
    socket.async_connect(endpoint, std::move(handler));
}

void TCPHandshake::asyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) {
    // May write fewer bytes than given; the caller writes the rest.
    m_socket->socket.async_write_some(buffer, std::move(handler));
}

void TCPHandshake::asyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) {
    m_socket->socket.async_read_some(buffer, std::move(handler));
}

void TCPHandshake::asyncReceive(const boost::asio::mutable_buffer& buffer, IoHandler handler) {
    m_socket->socket.async_receive(buffer, std::move(handler));
}

void TCPHandshake::asyncWait(int waitType, ConnectHandler handler) {
    tcp::socket& socket = m_socket->socket;
    // Maps the Handshake wait constants onto asio's socket wait types.
    switch (waitType) {
        case kWaitRead:
            socket.async_wait(tcp::socket::wait_read, std::move(handler));
            return;
        case kWaitWrite:
            socket.async_wait(tcp::socket::wait_write, std::move(handler));
            return;
        case kWaitError:
            socket.async_wait(tcp::socket::wait_error, std::move(handler));
            return;
        default:
            boost::asio::post(socket.get_executor(), [handler = std::move(handler)] {
                handler(boost::asio::error::invalid_argument);
            });
    }
}

void TCPHandshake::shutdown(int direction) {
    boost::system::error_code ec;
    // The direction is cast straight to asio's shutdown_type, so callers must pass its values.
    m_socket->socket.shutdown(static_cast<tcp::socket::shutdown_type>(direction), ec);
    if (ec) HXLOG_DEBUG("tcp shutdown failed:%s, this:%p", ec.message().c_str(), static_cast<void*>(this));
}

void TCPHandshake::bind(const Endpoint& endpoint) {
    boost::system::error_code ec;
    m_socket->socket.bind(endpoint, ec);
    if (ec) HXLOG_DEBUG("tcp bind failed:%s, this:%p", ec.message().c_str(), static_cast<void*>(this));
}

void TCPHandshake::close() {
    // Cleared before closing, so isOpen() is false even when close reports an error.
    m_open = false;
    boost::system::error_code ec;
    m_socket->socket.close(ec);
    if (ec) HXLOG_DEBUG("tcp close failed:%s, this:%p", ec.message().c_str(), static_cast<void*>(this));
}

void TCPHandshake::cancel() {
    boost::system::error_code ec;
    m_socket->socket.cancel(ec);
    if (ec) HXLOG_DEBUG("tcp cancel failed:%s, this:%p", ec.message().c_str(), static_cast<void*>(this));
}

void TCPHandshake::open(const Protocol& protocol) {
    boost::system::error_code ec;
    openRelaySocket(m_socket->socket, protocol, ec);
    if (ec) throw boost::system::system_error(ec, "open");
    // Set only after a successful open; a failure throws "open" first.
    m_open = true;
}

int TCPHandshake::getNativeHandle() {
    tcp::socket& socket = m_socket->socket;
    // -1 when the socket is closed.
    return socket.is_open() ? socket.native_handle() : -1;
}

std::size_t TCPHandshake::write(const boost::asio::const_buffer& buffer) {
    boost::system::error_code ec;
    // boost::asio::write keeps writing until the whole buffer went or an error occurs; on error
    // the count already sent is lost in the throw.
    const std::size_t written = boost::asio::write(m_socket->socket, buffer, ec);
    if (ec) throw boost::system::system_error(ec, "write");
    return written;
}

void TCPHandshake::setNoDelay(bool value) {
    boost::system::error_code ec;
    m_socket->socket.set_option(tcp::no_delay(value), ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
}

void TCPHandshake::connect(const Endpoint& endpoint) {
    tcp::socket& socket = m_socket->socket;
    boost::system::error_code ec;
    // Opens a closed socket for the endpoint's protocol first; either failure throws as "connect".
    if (!socket.is_open()) openRelaySocket(socket, endpoint.protocol(), ec);
    if (!ec) socket.connect(endpoint, ec);
    if (ec) throw boost::system::system_error(ec, "connect");
}

std::size_t TCPHandshake::receive(const boost::asio::mutable_buffer& buffer) {
    boost::system::error_code ec;
    // Receives with no flags; end of stream arrives as an error code and is thrown.
    const std::size_t received = m_socket->socket.receive(buffer, 0, ec);
    if (ec) throw boost::system::system_error(ec, "receive");
    return received;
}

TCPHandshake::Endpoint TCPHandshake::getRemoteEndpoint() {
    boost::system::error_code ec;
    Endpoint remote = m_socket->socket.remote_endpoint(ec);
    if (!ec) return remote;
    HXLOG_ERROR("tcp handshake tcp get remote address failed, message:%s", ec.message().c_str());
    return Endpoint(boost::asio::ip::address_v4::any(), 0);
}

TCPHandshake::Endpoint TCPHandshake::getLocalEndpoint() {
    return m_socket->socket.local_endpoint();
}

}  // namespace hxproxy

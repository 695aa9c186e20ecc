/*
 * Runs a direct TCP connection for a "local" flow. connect opens, hooks and binds the socket, then
 * starts an asynchronous connect whose completion, onConnected, marks the output up, tells the
 * session and starts the first read. onRead hands each filled buffer to the input, which returns
 * it through onInputSent for the next read. send starts one write at a time, and onWritten
 * finishes partial writes before notifying the session. Fatal errors stop the session through
 * release; close drops the socket and any HTTP-filter port registration.
 */
#include "engine/session/localTcp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/localSocketIo.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

// Keeps the asio socket behind a pointer so the header needs no asio types; a null m_socket is how
// the methods recognise a closed output.
struct LocalTcp::Socket {
    explicit Socket(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
};

// Only stores the endpoint; nothing opens until connect, and the object must be owned by a
// shared_ptr because connect and the I/O paths call shared_from_this.
LocalTcp::LocalTcp(const EndPointAdapter& remote) : OutputTransportBase(remote) {}

LocalTcp::~LocalTcp() = default;

void LocalTcp::connect(asio::io_context& io, const EndPointAdapter& remote) {
    m_remoteEndpoint = remote;
    m_gameId = remote.getGameId();
    const tcp::endpoint target = m_remoteEndpoint.toTcpEndpoint();

    // A fresh socket replaces any earlier one, and open throws on failure before any bind or
    // connect is tried.
    m_socket = std::make_shared<Socket>(io);
    m_socket->socket.open(target.protocol());
    unusedOperation();
    // The descriptor is kept because the uplink and interface binds below work on it directly.
    const int fd = offerToSocketHook(m_socket->socket, m_gameId, m_remoteEndpoint.getIs4g());

    ClientConfigure* settings = ClientConfigure::instance();

    // Flows diverted to our own HTTP-filter or CDN service connect to a local
    // listener: neither the machine's address nor the uplink leads there. The
    // flows the HTTP-filter service hands back carry the flag too but go to
    // the real server, and must leave by the uplink like any other.
    const std::string& bindAddress = settings->m_localAddress;
    const bool toOwnAddress = target.address().is_loopback() ||
                              (!bindAddress.empty() && target.address().to_string() == bindAddress);
    const bool toLocalService =
        (m_remoteEndpoint.m_httpFilter && toOwnAddress) || m_remoteEndpoint.m_cdnOptimizer;
    // Binding to the configured address with port 0 lets the system pick the source port; IPv6
    // targets skip this because the bind address is taken as IPv4.
    if (!bindAddress.empty() && !toLocalService && target.address().is_v4()) {
        m_socket->socket.bind(tcp::endpoint(asio::ip::make_address_v4(bindAddress), 0));
    }
    // Loopback targets and local services stay off the uplink; a non-zero platform error becomes a
    // thrown system_error that reaches connect's caller.
    if (!toLocalService && !target.address().is_loopback()) {
        if (const int error = hxplatform::netif::bindToUplink(fd))
            throw boost::system::system_error(error, boost::system::system_category(), "bind to uplink");
        // On Linux the bound address alone does not keep the connection off
        // the tun's routes: without a recorded uplink, its own interface does.
        if (!bindAddress.empty() && target.address().is_v4() &&
            hxplatform::netif::uplinkInterface().empty()) {
            // When no interface name comes back for the bind address, no device bind is tried.
            const std::string device = hxplatform::netif::interfaceOfAddress(bindAddress);
            if (!device.empty()) {
                if (const int error = hxplatform::netif::bindToInterface(fd, device))
                    throw boost::system::system_error(error, boost::system::system_category(),
                                                      "bind to device");
            }
        }
    }

    // The completion holds a shared pointer, which keeps the object alive until onConnected runs.
    m_socket->socket.async_connect(
        target,
        [self = shared_from_this()](const boost::system::error_code& error) { self->onConnected(error); });
}

void LocalTcp::onConnected(const boost::system::error_code& error) {
    if (error) {
        // Closed or cancelled while connecting: the session ended the flow.
        if (error == asio::error::operation_aborted && !m_socket) return;
        // Any other failure records the connect-failed reason before the session is stopped,
        // including an abort while the socket still exists.
        m_closeReason = kCloseConnectFailed;
        HXLOG_DEBUG("local tcp session connect to server failed, %s, code:%d, message:%s",
                    m_remoteEndpoint.toString().c_str(), error.value(), error.message().c_str());
        release();
        return;
    }
    if (!m_socket) return;
    try {
        // Only HTTP-filter flows with a callback report their local port; a lookup error yields
        // port 0, and no registration is made then.
        if (m_remoteEndpoint.m_httpFilter && m_localPortCallback) {
            boost::system::error_code ignored;
            const uint16_t port = m_socket->socket.local_endpoint(ignored).port();
            if (port != 0) {
                HXLOG_DEBUG("get local tcp port:%u", port);
                // Kept: the socket may be gone when the port must be released.
                m_registeredPort = port;
                m_localPortCallback(port, false, {});
            }
        }
        // The flags are set before the session is notified, so sends made while it handles the
        // notification pass send's connected check.
        m_connected = 1;
        m_open = true;
        if (std::shared_ptr<Session> session = lockSession()) session->notifyOutputConnected();
        // An empty buffer makes asyncReadMessage allocate a new frame buffer for the first read.
        asyncReadMessage({});
    } catch (const std::exception& e) {
        HXLOG_DEBUG("send local tcp msg failed, message:%s", e.what());
        release();
    }
}

// Stopping the session is how an output fault ends the whole flow; with the session already gone
// there is nothing to stop.
void LocalTcp::release() {
    if (std::shared_ptr<Session> session = lockSession()) {
        session->stop();
    } else {
        HXLOG_DEBUG("tcp session is not exist.");
    }
}

void LocalTcp::releaseLocalPort() {
    if (m_registeredPort == 0 || !m_localPortCallback) return;
    // The port is zeroed before the callback, so a second call (close after a failed read) returns
    // early and the port is withdrawn only once.
    const uint16_t port = std::exchange(m_registeredPort, 0);
    HXLOG_DEBUG("get local tcp port:%u release", port);
    m_localPortCallback(port, true, {});
}

size_t LocalTcp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) {
    // Returns 0 without a socket, before onConnected, or while m_sendReady shows a write in
    // flight; the caller keeps the bytes until notifyOutputSent.
    if (!m_socket || !m_connected.load() || m_sendReady != 1) return 0;
    try {
        // The full size is passed as length so the final notification reports the whole buffer
        // even after partial writes advanced it.
        return asyncSendMsg(buffer, buffer->size());
    } catch (const std::exception& e) {
        HXLOG_DEBUG("send tcp msg failed, message:%s", e.what());
        release();
        return 0;
    }
}

size_t LocalTcp::asyncSendMsg(const BufferPtr& buffer, size_t length) {
    if (!m_socket) {
        HXLOG_DEBUG("local tcp async send message failed, share session is released");
        return 0;
    }
    // A null or empty buffer starts no write and reports 0.
    if (m_sendReady != 1 || !buffer || buffer->size() == 0) return 0;
    std::shared_ptr<LocalTcp> self;
    try {
        // shared_from_this throws when no shared_ptr owns the object; the send is then refused
        // instead of starting a write that cannot keep the object alive.
        self = shared_from_this();
    } catch (const std::exception& e) {
        HXLOG_ERROR("LocalTcp::asyncSendMsg, messgge:%s", e.what());
        return 0;
    }
    // Cleared here and set again only in onWritten, which limits the output to one write in
    // flight.
    m_sendReady = 0;
    // One write, not a write-all: a part written comes back here with the
    // rest, so the buffer is never offered to the socket twice at once.
    const asio::const_buffer content(buffer->c_data(), buffer->size());
    m_socket->socket.async_write_some(content, [self = std::move(self), buffer, length](
                                                   const boost::system::error_code& error, size_t written) {
        self->onWritten(error, written, buffer, length);
    });
    // The returned size is what this write covers; for a continued partial write it is less than
    // length.
    return buffer->size();
}

void LocalTcp::onWritten(const boost::system::error_code& error, size_t written, const BufferPtr& buffer,
                         size_t length) {
    // A write error stops the session; m_sendReady stays 0, so no later send starts a write.
    if (error) {
        HXLOG_DEBUG("local tcp async send message failed, error code:%d, message:%s, %p", error.value(),
                    error.message().c_str(), static_cast<void*>(this));
        release();
        return;
    }
    m_sendReady = 1;
    // Example: for a 1000-byte buffer written 600 bytes first, the buffer advances by 600 and a
    // second write covers 400; only then does the session get notifyOutputSent(1000, buffer).
    if (written < buffer->size()) {
        buffer->advance(written);
        asyncSendMsg(buffer, length);
        return;
    }
    // Without a session, the notification is dropped and the buffer is not reset.
    if (std::shared_ptr<Session> session = lockSession()) {
        // The buffer gets frame capacity and head room again before it goes back, so its storage
        // can carry the next message.
        resetFrameBuffer(*buffer);
        session->notifyOutputSent(length, buffer);
    }
}

// Synchronous read of what waits now; any receive error stops the session and the count is 0.
size_t LocalTcp::recv(const BufferPtr& buffer) {
    boost::system::error_code error;
    const size_t bytes = receiveLocalNow(m_socket ? &m_socket->socket : nullptr, "tcp", buffer, error);
    if (error) release();
    return bytes;
}

// A single write_some whose completion goes straight to the handler; unlike send, it neither
// checks nor changes m_sendReady and does not finish partial writes.
void LocalTcp::asyncSend(BufferPtr buffer, IoHandler handler) {
    asyncSendLocal(m_socket ? &m_socket->socket : nullptr, "tcp", "LocalTcp::asyncSend", this,
                   std::move(buffer), std::move(handler),
                   [](tcp::socket& socket, asio::const_buffer content, auto completion) {
                       socket.async_write_some(content, std::move(completion));
                   });
}

// Without a socket, the read is not started and the handler never runs.
void LocalTcp::asyncRecv(BufferPtr buffer, IoHandler handler) {
    asyncReceiveLocal(m_socket ? &m_socket->socket : nullptr, "tcp", this, std::move(buffer),
                      std::move(handler));
}

// A buffer returned by the input is emptied and given head room again, and it grows only when
// smaller than the read frame needs, so a steady flow keeps reading into the same storage.
void LocalTcp::asyncReadMessage(BufferPtr buffer) {
    if (!buffer) {
        buffer = newFrameBuffer();
    } else {
        resetFrameBuffer(*buffer);
    }
    // A second handle is needed because the lambda takes buffer by move while asyncRecv needs its
    // own handle to fill.
    BufferPtr target = buffer;
    asyncRecv(std::move(target), [self = shared_from_this(), buffer = std::move(buffer)](
                                     const boost::system::error_code& error, size_t bytes) {
        self->onRead(error, bytes, buffer);
    });
}

void LocalTcp::onRead(const boost::system::error_code& error, size_t bytes, const BufferPtr& buffer) {
    // m_connected is 0 after close, so a read finishing after the output closed also ends here.
    if (error || !m_connected.load()) {
        HXLOG_DEBUG("local tcp read message failed, error:%u message:%s, buffer length:%d",
                    static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<int>(bytes));
        release();
        // Runs after the stop so the port is withdrawn even when close was not reached; a second
        // withdrawal returns early.
        releaseLocalPort();
        return;
    }
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("local tcp shared session is nullptr");
        // Without a session, the read loop ends here and no further read starts.
        return;
    }
    // The next read starts when the input hands the buffer back (onInputSent).
    session->sendToInput(buffer, {}, std::string());
}

// The byte count is unused; the returned buffer starts the next read.
void LocalTcp::onInputSent(size_t, BufferPtr buffer) {
    asyncReadMessage(std::move(buffer));
}

// Shuts both directions down but keeps the socket; only when shutdown reports an error is the
// socket pointer dropped, which later calls treat as closed.
void LocalTcp::cancel() {
    if (!m_socket) return;
    boost::system::error_code error;
    m_socket->socket.shutdown(tcp::socket::shutdown_both, error);
    if (error) {
        HXLOG_DEBUG("local cancel tcp socket failed:%s", error.message().c_str());
        m_socket.reset();
    }
}

void LocalTcp::close() {
    // Clearing the flags first makes a later read completion stop instead of delivering, and makes
    // send refuse new data.
    m_connected = 0;
    m_open = false;
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->socket.close(ignored);
        // Resetting the pointer lets onConnected recognise an aborted connect as the session's own
        // close.
        m_socket.reset();
    }
    // The session may close before a read failed: the registration goes too.
    releaseLocalPort();
}

int LocalTcp::getNativeHandle() {
    // -1 when no socket exists or it is no longer open.
    return m_socket && m_socket->socket.is_open() ? static_cast<int>(m_socket->socket.native_handle()) : -1;
}

std::string LocalTcp::localAddress(uint16_t& port) {
    port = 0;
    if (!m_socket) {
        HXLOG_DEBUG("get local end point tcp socket is null");
        return "0.0.0.0";
    }
    boost::system::error_code error;
    const tcp::endpoint local = m_socket->socket.local_endpoint(error);
    if (error) {
        HXLOG_DEBUG("local tcp get local address failed, message:%s", error.message().c_str());
        return "0.0.0.0";
    }
    port = local.port();
    return local.address().to_string();
}

// Same fallback as localAddress, for the connected peer.
std::string LocalTcp::peerAddress(uint16_t& port) {
    port = 0;
    if (!m_socket) {
        HXLOG_DEBUG("get local tcp remote point socket is null");
        return "0.0.0.0";
    }
    boost::system::error_code error;
    const tcp::endpoint peer = m_socket->socket.remote_endpoint(error);
    if (error) {
        HXLOG_DEBUG("local tcp get remote address failed, message:%s", error.message().c_str());
        return "0.0.0.0";
    }
    port = peer.port();
    return peer.address().to_string();
}

std::string LocalTcp::toString() {
    if (!m_socket) return "tcp:";
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
    const std::string local = localAddress(localPort);
    const std::string peer = peerAddress(peerPort);
    return "tcp:" + local + "|" + std::to_string(localPort) + "|" + peer + "|" + std::to_string(peerPort);
}

}  // namespace hxproxy

/*
 * Implements the plain TCP reachability ping of a line. init prepares the socket in one of two
 * ways: opened through asio and bound to the uplink, or created as a raw descriptor and bound to
 * the configured cellular interface. start connects and arms a 500 ms timer. The connect
 * completion reports success or failure through the line callback and stops the probe, and the
 * timer reports failure if it fires. send is the write path that the connectivity variant also
 * uses.
 */
#include "engine/ping/tcpPing.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/probeClock.h"
#include "platform/netif/netif.h"

namespace proxyPing {

namespace asio = boost::asio;
using asio::ip::tcp;

void TcpPing::init(boost::shared_ptr<asio::io_context> io, const std::string& destination, uint32_t port,
                   uint32_t id, uint32_t kind, LineCallback callback) {
    takeLine(*io, destination, port, id, kind, std::move(callback));
    // Non-cellular lines open through asio, and the line callback may refuse the socket.
    if (m_kind != PING_TYPE_TCP_CELLULAR) {
        boost::system::error_code ec;
        m_socket->open(tcp::v4(), ec);
        if (ec) {
            HXLOG_ERROR("tcp ping open socket failed: %s", ec.message().c_str());
            m_socket.reset();
        } else {
            hxplatform::netif::bindToUplink(m_socket->native_handle());
            // PING_CALLBACK_PROTECT passes the native descriptor. A false answer tears the probe
            // down before any connect.
            if (m_lineCallback &&
                !m_lineCallback(int(m_id), PING_CALLBACK_PROTECT, m_kind, m_socket->native_handle())) {
                stop();
            }
        }
    } else {
        // The cellular path creates the descriptor itself, so it can be bound to the interface
        // before asio takes it over.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd == -1) HXLOG_ERROR("ioctl error: %s", std::strerror(errno));
        if (fd >= 0) {
            const std::string cellular = hxproxy::ClientConfigure::instance()->m_cellularInterface;
            if (const int error = hxplatform::netif::bindToInterface(fd, cellular))
                HXLOG_ERROR("setsockopt error: %s", std::strerror(error));
        }
        if (fd > 0) {
            boost::system::error_code ec;
            // Once assign succeeds, asio owns fd and closes it with the socket. On failure fd is
            // closed here.
            m_socket->assign(tcp::v4(), fd, ec);
            if (ec) {
                HXLOG_ERROR("assign 4g socket failed, message:%s", ec.message().c_str());
                ::close(fd);
                m_socket.reset();
            }
        } else {
            if (fd == 0) ::close(fd);
            m_socket.reset();
        }
    }
    if (m_socket) setSocketOptions();
    // The timer is made even when there is no socket, so start can still report failure when it
    // expires.
    m_timer = std::make_shared<hxproxy::AsioTimer>(*io);
}

void TcpPing::setSocketOptions() {
    if (!m_socket || !m_socket->is_open()) return;
    boost::system::error_code ec;
    m_socket->set_option(tcp::no_delay(true), ec);
    m_socket->set_option(asio::socket_base::keep_alive(false), ec);
    m_socket->set_option(asio::socket_base::linger(true, 0), ec);
}

bool TcpPing::start() {
    auto self = shared_from_this();
    // Without a socket no connect is tried, and only the timer reports.
    if (m_socket) {
        boost::system::error_code ec;
        // The destination must be a numeric address. A host name posts no connect, which leaves
        // the time-out to report failure.
        const auto address = asio::ip::make_address(m_destination, ec);
        if (ec) {
            HXLOG_DEBUG("tcp ping address %s is not numeric", m_destination.c_str());
        } else {
            asyncConnect(tcp::endpoint(address, uint16_t(m_port)),
                         [self](boost::system::error_code error) { self->onConnect(error); });
        }
    }
    // m_sendTime is taken whether or not a connect went out.
    m_sendTime = steadyMs();
    if (m_timer)
        m_timer->async_wait(ticksOfMs(kTimeoutMs),
                            [self](const boost::system::error_code& error) { self->onTimeout(error); });
    return true;
}

void TcpPing::onConnect(boost::system::error_code error) {
    if (error)
        HXLOG_DEBUG("tcp ping onnect to tcp server failed, error:%u, message:%s, remote:%s:%d", error.value(),
                    error.message().c_str(), m_destination.c_str(), int(m_port));
    // The connect reports once, then stop clears the callback, so the cancelled timer reports
    // nothing afterwards.
    if (m_lineCallback)
        m_lineCallback(int(m_id), error ? PING_CALLBACK_FAILURE : PING_CALLBACK_SUCCESS, m_kind, 0);
    stop();
}

void TcpPing::onTimeout(const boost::system::error_code&) {
    // A time-out reports failure but does not stop the probe.
    if (m_lineCallback) m_lineCallback(int(m_id), PING_CALLBACK_FAILURE, m_kind, 0);
}

void TcpPing::onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count) {
    if (error) {
        HXLOG_ERROR("tcp ping read message failed, error:%u, message:", error.value());
        return;
    }
    buffer->set_size(count);
}

size_t TcpPing::send(hxproxy::BufferPtr buffer) {
    if (!m_socket) {
        HXLOG_ERROR("tunnel tcp async send message failed, share session is released");
        return 0;
    }
    // The size is read before the write and returned even when async_write throws. Zero is
    // returned only when there is no socket.
    const size_t size = buffer->size();
    try {
        auto self = shared_from_this();
        const auto bytes = asio::buffer(buffer->c_data(), buffer->size());
        // The completion holds self and buffer so that both outlive the asynchronous write.
        asio::async_write(*m_socket, bytes, [self, buffer](const boost::system::error_code& error, size_t) {
            if (error)
                HXLOG_DEBUG("tunnel tcp async send message failed, error code:%d, message:%s, %p",
                            error.value(), error.message().c_str(), static_cast<void*>(self.get()));
        });
    } catch (const std::exception& e) {
        HXLOG_ERROR("tcp ping failed, error message:%s", e.what());
    }
    return size;
}

}  // namespace proxyPing

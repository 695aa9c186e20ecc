/*
 * Probes one relay port over UDP: init opens an IPv4 socket and a timer, start connects to a
 * numeric address, onConnect sends the probe and arms one receive, and onRead turns that receive
 * into a line callback with success or failure. A failed open leaves m_socket empty, so send, read
 * and onTimeout then return at once. Every pending handler holds shared_from_this, which keeps the
 * object alive until that handler runs.
 */
#include "engine/ping/udpPing.h"

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "platform/netif/netif.h"

namespace proxyPing {

namespace asio = boost::asio;
using asio::ip::udp;

void UdpPing::init(boost::shared_ptr<asio::io_context> io, const std::string& destination, uint32_t port,
                   uint32_t id, uint32_t kind, LineCallback callback) {
    takeLine(*io, destination, port, id, kind, std::move(callback));
    boost::system::error_code ec;
    m_socket->open(udp::v4(), ec);
    if (ec) {
        HXLOG_ERROR("udp ping open socket failed: %s", ec.message().c_str());
        m_socket.reset();
    } else {
        // The native handle is passed to the netif binding before any datagram is sent.
        hxplatform::netif::bindToUplink(m_socket->native_handle());
    }
    m_timer = std::make_shared<hxproxy::AsioTimer>(*io);
}

bool UdpPing::start() {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(m_destination, ec);
    if (ec) {
        // Host names are not resolved here: start logs and still returns true without connecting.
        HXLOG_DEBUG("udp ping address %s is not numeric", m_destination.c_str());
        return true;
    }
    auto self = shared_from_this();
    // Connecting fixes the peer, so send and async_receive below need no endpoint and only that
    // peer's datagrams are received.
    asyncConnect(udp::endpoint(address, uint16_t(m_port)),
                 [self](boost::system::error_code error) { self->onConnect(error); });
    return true;
}

void UdpPing::onConnect(boost::system::error_code error) {
    if (error) {
        HXLOG_INFO("udp ping  connect to tcp server failed, code:%d, message:%s", error.value(),
                   error.message().c_str());
        if (m_lineCallback) m_lineCallback(int(m_id), PING_CALLBACK_FAILURE, m_kind, 0);
        stop();
        return;
    }
    sendProbe();
    read();
}

void UdpPing::sendProbe() {
    auto buffer = hxproxy::newBuffer(2);
    const uint8_t probe[] = {'H', 'X'};
    buffer->write(probe, sizeof probe);
    send(std::move(buffer));
}

size_t UdpPing::send(hxproxy::BufferPtr buffer) {
    if (!m_socket) return 0;
    try {
        return m_socket->send(asio::buffer(buffer->c_data(), buffer->size()));
    } catch (const std::exception& e) {
        HXLOG_ERROR("udp ping failed, error message:%s", e.what());
    }
    return 0;
}

void UdpPing::read() {
    if (!m_socket) return;
    auto buffer = hxproxy::newFrameBuffer();
    auto self = shared_from_this();
    // The buffer is captured in the handler so the receive space stays valid until the receive
    // completes.
    m_socket->async_receive(asio::buffer(buffer->data_end(), buffer->tailroom()),
                            [self, buffer](const boost::system::error_code& error, size_t count) {
                                self->onRead(buffer, error, count);
                            });
}

// Content and length are ignored: any datagram at all counts as success.
void UdpPing::onRead(hxproxy::BufferPtr, boost::system::error_code error, std::size_t) {
    if (error) {
        if (m_lineCallback) m_lineCallback(int(m_id), PING_CALLBACK_FAILURE, m_kind, 0);
        HXLOG_ERROR("udp ping read message failed, error: %d, message:", error.value());
        return;
    }
    if (m_lineCallback) m_lineCallback(int(m_id), PING_CALLBACK_SUCCESS, m_kind, 0);
}

void UdpPing::onTimeout(const boost::system::error_code&) {
    if (!m_socket) return;
    boost::system::error_code ec;
    // Cancel makes the pending async_receive complete with operation_aborted, which reaches onRead
    // as an error and is reported as failure.
    m_socket->cancel(ec);
    if (ec) HXLOG_ERROR("cancel udp ping socket failed:%s", ec.message().c_str());
}

}  // namespace proxyPing

/*
 * Owns the UDP socket and the port rotation that echo-port detectors share. setUp stores the entry
 * address, the ports and the interval, connects to the first port and makes the timer. Subclasses
 * then send probes with asyncSend or send and read replies with receiveReply. When their count of
 * misses reaches a limit, they call moveAfter, which reopens the socket on the next port. The
 * statistics, area, origin and index feed resultText. The socket lives in Impl, so the header
 * needs no asio socket types.
 */
#include "engine/delay/echoPortDetector.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/delay/delayResult.h"
#include "engine/log/nuvixLog.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

struct EchoPortDetector::Impl {
    std::shared_ptr<udp::socket> socket;
    udp::endpoint endpoint;
};

EchoPortDetector::EchoPortDetector(const char* name, std::string area)
    : m_area(std::move(area)), m_name(name), m_impl(std::make_unique<Impl>()) {}

// The error_code overload of close keeps the destructor from throwing, and cancelling the timer
// ends its pending wait.
EchoPortDetector::~EchoPortDetector() {
    if (m_timer) m_timer->cancel();
    if (m_impl->socket) {
        boost::system::error_code ec;
        m_impl->socket->close(ec);
    }
}

bool EchoPortDetector::setUp(IoPtr io, uint32_t interval, const std::string& target,
                             std::span<const uint16_t> ports, const std::string& protocol, const char* what) {
    // Any of these problems leaves the detector without a socket or timer, so isRunning stays
    // false.
    if (!io || target.empty() || interval == 0 || ports.empty()) {
        HXLOG_ERROR("init %s fail, invalid params, ip=%s, ports size=%zu, interval=%u", what, target.c_str(),
                    ports.size(), interval);
        return false;
    }
    m_io = std::move(io);
    m_entryIp = target;
    m_ports.assign(ports.begin(), ports.end());
    m_protocol = protocol;
    m_interval = interval;
    // openSocket is not guarded here, so an unparsable address or a failed open propagates out of
    // setUp.
    openSocket();
    m_timer = std::make_shared<AsioTimer>(*m_io);
    return true;
}

void EchoPortDetector::openSocket() {
    if (!m_io || m_ports.empty()) return;
    const uint16_t port = m_ports.front();
    // Ports are taken from the front, but the last one stays. With ports 7, 8 and 9, successive
    // opens use 7, then 8, then 9 every time after.
    if (m_ports.size() > 1) m_ports.erase(m_ports.begin());
    m_impl->endpoint = udp::endpoint(asio::ip::make_address(m_entryIp), port);
    closeSocket();
    auto socket = std::make_shared<udp::socket>(*m_io);
    socket->open(udp::v4());
    // When set, the configured protect hook receives the native handle before the socket is bound
    // to the uplink.
    if (auto& protect = ClientConfigure::instance()->m_socketProtect) protect(socket->native_handle(), false);
    hxplatform::netif::bindToUplink(socket->native_handle());
    // Connected, so that only the probed port's datagrams ever arrive.
    boost::system::error_code ec;
    // A failed connect is only logged. The socket is still kept, so hasSocket is true and probes
    // keep going out.
    socket->connect(m_impl->endpoint, ec);
    if (ec) HXLOG_ERROR("%s connect failed, %s, this:%p", m_name, ec.message().c_str(), (void*)this);
    // The old socket was closed just before this, so any receive pending on it completes with
    // operation_aborted.
    m_impl->socket = std::move(socket);
    onSocketOpened();
}

void EchoPortDetector::closeSocket() {
    if (!m_impl->socket) return;
    boost::system::error_code ec;
    m_impl->socket->close(ec);
    m_impl->socket.reset();
}

bool EchoPortDetector::moveAfter(uint16_t& misses, uint16_t limit) {
    // Below the limit nothing changes and no port is used up.
    if (misses < limit) return false;
    try {
        openSocket();
    } catch (const std::exception& e) {
        // Caught here, so that the probing that asked keeps its pace.
        HXLOG_ERROR("%s reopen socket to \"%s:%u\" failed, %s, this:%p", m_name, m_entryIp.c_str(),
                    unsigned(currentPort()), e.what(), (void*)this);
        return false;
    }
    // misses is reset only after a successful open.
    misses = 0;
    return true;
}

bool EchoPortDetector::hasSocket() const {
    return bool(m_impl->socket);
}

// A detector runs only while it has an open socket; stop and a failed setUp both make this false.
bool EchoPortDetector::isRunning() {
    return m_impl->socket && m_impl->socket->is_open();
}

uint16_t EchoPortDetector::currentPort() const {
    return m_impl->endpoint.port();
}

std::string EchoPortDetector::peerAddress() const {
    return m_impl->endpoint.address().to_string();
}

void EchoPortDetector::asyncSend(const BufferPtr& buffer, SendCompletion completion) {
    // The handler captures the buffer, which keeps its bytes alive until the send completes.
    m_impl->socket->async_send(
        asio::buffer(buffer->c_data(), buffer->size()),
        [buffer, completion = std::move(completion)](const boost::system::error_code& ec, size_t sent) {
            completion(ec, sent);
        });
}

void EchoPortDetector::send(const std::string& data, boost::system::error_code& ec) {
    // A synchronous send whose errors come back in ec instead of being thrown.
    m_impl->socket->send(asio::buffer(data), 0, ec);
}

void EchoPortDetector::receiveReply(ReceiveCompletion completion) {
    // Without a socket nothing is armed, and completion is never called.
    if (!m_impl->socket) return;
    BufferPtr buffer = newBuffer(kReplyCapacity);
    m_impl->socket->async_receive(
        asio::buffer(buffer->data(), buffer->max_size()),
        [buffer, completion = std::move(completion)](const boost::system::error_code& ec, size_t length) {
            // The whole buffer is handed over; the caller sets its size from length.
            completion(ec, length, buffer);
        });
}

// Writes the header keys with method "udp", followed by the eight statistics of this detector's
// window.
std::string EchoPortDetector::resultText(const std::string& pingIp, const char* pingDst) const {
    DelayResult result;
    result.add("index", m_index)
        .add("area", m_area)
        .add("from", m_from)
        .add("ping_ip", pingIp)
        .add("ping_method", "udp")
        .add("ping_dst", pingDst)
        .statistics(m_stats.figures());
    return result.text();
}

}  // namespace hxproxy

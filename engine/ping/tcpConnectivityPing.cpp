#include "engine/ping/tcpConnectivityPing.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/connectivityEcho.h"
#include "engine/ping/probeClock.h"
#include "platform/netif/netif.h"

namespace proxyPing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Room for the request's length and the frame header it must not carry.
constexpr size_t kReplySlack = connectivityEcho::kHeaderSize;
}  // namespace

void TcpConnectivityPing::init(boost::shared_ptr<asio::io_context> io, const std::string& destination,
                               uint16_t port, ResultCallback callback, uint8_t pingTimes, bool isPublic) {
    m_callback = std::move(callback);
    m_success = false;
    m_ioContext = io;
    m_destination = destination;
    m_port = port;
    m_remainingAttempts = std::min<uint32_t>(pingTimes, kMaxAttempts);
    m_isPublic = isPublic;
    m_timer = std::make_shared<hxproxy::AsioTimer>(*io);
}

bool TcpConnectivityPing::start() {
    if (!m_ioContext) return true;
    try {
        auto socket = std::make_shared<tcp::socket>(*m_ioContext);
        if (m_socket) {
            boost::system::error_code ignored;
            m_socket->close(ignored);
        }
        m_socket = socket;
        m_reading = false;
        m_reply.reset();
        socket->open(tcp::v4());
        const auto& settings = *hxproxy::ClientConfigure::instance();
        if (!settings.m_localAddress.empty())
            socket->bind(tcp::endpoint(asio::ip::make_address(settings.m_localAddress), 0));
        if (settings.m_socketProtect) settings.m_socketProtect(socket->native_handle(), false);
        hxplatform::netif::bindToUplink(socket->native_handle());
        setSocketOptions();
        const tcp::endpoint endpoint(asio::ip::make_address(m_destination), uint16_t(m_port));
        auto self = std::static_pointer_cast<TcpConnectivityPing>(shared_from_this());
        socket->async_connect(endpoint, [self, socket](const boost::system::error_code& error) {
            self->connectCompleted(socket, error);
        });
    } catch (const std::exception& e) {
        HXLOG_DEBUG("ping address:%s:%d failed, error message:%s", m_destination.c_str(), int(m_port),
                    e.what());
    }
    m_sendTime = uint32_t(steadyMs());
    armTimer(false);
    return true;
}

void TcpConnectivityPing::armTimer(bool receiving) {
    if (!m_timer) return;
    m_timer->cancel();
    const uint64_t generation = ++m_timerGeneration;
    auto self = std::static_pointer_cast<TcpConnectivityPing>(shared_from_this());
    m_timer->async_wait(ticksOfMs(kTimeoutMs),
                        [self, generation, receiving](const boost::system::error_code& ec) {
                            if (generation != self->m_timerGeneration) return;
                            if (receiving)
                                self->onRecvTimeout(ec);
                            else
                                self->onTimeout(ec);
                        });
}

void TcpConnectivityPing::connectCompleted(const std::shared_ptr<tcp::socket>& socket,
                                           const boost::system::error_code& error) {
    // A connect of a socket a retry replaced counts only as a failure.
    if (socket != m_socket && !error) return;
    onConnect(error);
}

void TcpConnectivityPing::onConnect(boost::system::error_code error) {
    if (m_success || !m_callback) return;
    if (error) {
        HXLOG_DEBUG("tcp ping connect to tcp server failed, error:%u, remote:%s:%d", error.value(),
                    m_destination.c_str(), int(m_port));
        if (m_remainingAttempts == 0) reportResult(error.message());
        return;
    }
    if (m_isPublic) {
        m_success = true;
        reportResult({});
        return;
    }
    sendRequest();
    if (m_remainingAttempts > 0) --m_remainingAttempts;
}

void TcpConnectivityPing::onTimeout(const boost::system::error_code& error) {
    if (m_success || error) return;
    if (m_remainingAttempts == 0) {
        reportResult("connect timeout");
        return;
    }
    start();
    --m_remainingAttempts;
}

void TcpConnectivityPing::sendRequest() {
    m_sendTime = uint32_t(steadyMs());
    const std::string request = connectivityEcho::requestText(m_sendTime, m_destination);
    m_requestLength = uint32_t(request.size());
    // Armed first: the write may complete before send() returns.
    armTimer(true);
    send(connectivityEcho::buildFrame(request));
    if (m_socket && !m_reading) read();
}

void TcpConnectivityPing::read() {
    if (!m_reply) m_reply = hxproxy::newBuffer(m_requestLength + kReplySlack);
    if (m_reply->tailroom() == 0) return;
    m_reading = true;
    auto self = std::static_pointer_cast<TcpConnectivityPing>(shared_from_this());
    auto socket = m_socket;
    socket->async_read_some(asio::buffer(m_reply->data_end(), m_reply->tailroom()),
                            [self, socket](const boost::system::error_code& error, size_t count) {
                                self->readCompleted(socket, error, count);
                            });
}

void TcpConnectivityPing::readCompleted(const std::shared_ptr<tcp::socket>& socket,
                                        const boost::system::error_code& error, size_t count) {
    if (socket != m_socket) return;
    m_reading = false;
    onRead(m_reply, error, count);
}

void TcpConnectivityPing::onRead(hxproxy::BufferPtr buffer, boost::system::error_code error,
                                 std::size_t count) {
    if (m_success || !m_callback) return;
    if (error) {
        HXLOG_DEBUG("tcp ping read message failed, error:%u, message:%s", error.value(),
                    error.message().c_str());
        if (m_remainingAttempts == 0) reportResult(error.message());
        return;
    }
    if (!buffer) return;
    buffer->inc_size(count);
    if (buffer->size() < m_requestLength && buffer->tailroom() > 0) {
        read();
        return;
    }
    const auto verdict =
        connectivityEcho::check({buffer->c_data(), buffer->size()}, m_sendTime, m_requestLength);
    if (verdict == connectivityEcho::Verdict::success) m_success = true;
    reportResult(connectivityEcho::messageOf(verdict));
}

void TcpConnectivityPing::onRecvTimeout(const boost::system::error_code& error) {
    if (m_success || error) return;
    if (m_remainingAttempts == 0) {
        reportResult("recv msg timeout");
        return;
    }
    sendRequest();
    --m_remainingAttempts;
}

std::string TcpConnectivityPing::buildResult(const std::string& errorMessage) const {
    std::string text = "{\"ip\":\"" + connectivityEcho::escapeJson(m_destination) +
                       "\",\"port\":" + std::to_string(m_port) +
                       ",\"protocol\":\"tcp\",\"isSuccess\":" + (m_success ? "true" : "false");
    if (!errorMessage.empty())
        text += ",\"errorMessage\":\"" + connectivityEcho::escapeJson(errorMessage) + "\"";
    text += "}";
    return text;
}

void TcpConnectivityPing::reportResult(const std::string& errorMessage) {
    if (m_timer) {
        ++m_timerGeneration;
        m_timer->cancel();
    }
    if (!m_callback) return;
    auto callback = std::move(m_callback);
    m_callback = nullptr;
    callback(buildResult(errorMessage), shared_from_this());
}

void TcpConnectivityPing::stop() {
    m_callback = nullptr;
    TcpPing::stop();
}

}  // namespace proxyPing

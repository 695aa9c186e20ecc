#include "engine/ping/udpConnectivityPing.h"

#include <boost/asio/io_context.hpp>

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
using asio::ip::udp;

void UdpConnectivityPing::init(boost::shared_ptr<asio::io_context> io, const std::string& destination,
                               uint16_t port, ResultCallback callback, uint8_t pingTimes) {
    m_callback = std::move(callback);
    m_success = false;
    m_ioContext = io;
    m_destination = destination;
    m_port = port;
    m_remainingAttempts = pingTimes;
    m_timer = std::make_shared<hxproxy::AsioTimer>(*io);
}

bool UdpConnectivityPing::start() {
    if (!m_ioContext) return true;
    // Armed first: the request leaves inside this call.
    armTimer();
    try {
        auto socket = std::make_shared<udp::socket>(*m_ioContext);
        if (m_socket) {
            boost::system::error_code ignored;
            m_socket->close(ignored);
        }
        m_socket = socket;
        socket->open(udp::v4());
        const auto& settings = *hxproxy::ClientConfigure::instance();
        HXLOG_DEBUG("udp ping bind ip %s", settings.m_localAddress.c_str());
        if (!settings.m_localAddress.empty())
            socket->bind(udp::endpoint(asio::ip::make_address(settings.m_localAddress), 0));
        if (settings.m_socketProtect) settings.m_socketProtect(socket->native_handle(), false);
        hxplatform::netif::bindToUplink(socket->native_handle());
        socket->connect(udp::endpoint(asio::ip::make_address(m_destination), uint16_t(m_port)));
        sendRequest();
    } catch (const std::exception& e) {
        HXLOG_DEBUG("udp ping %s:%d failed, error:%s.", m_destination.c_str(), int(m_port), e.what());
    }
    return true;
}

void UdpConnectivityPing::sendRequest() {
    m_sendTime = uint32_t(steadyMs());
    const std::string request = connectivityEcho::requestText(m_sendTime, m_destination);
    m_requestLength = uint32_t(request.size());
    send(connectivityEcho::buildFrame(request));
    // One receive per socket: every retry takes a new socket.
    auto reply = hxproxy::newBuffer(m_requestLength + connectivityEcho::kHeaderSize);
    auto self = std::static_pointer_cast<UdpConnectivityPing>(shared_from_this());
    auto socket = m_socket;
    socket->async_receive(asio::buffer(reply->data_end(), reply->tailroom()),
                          [self, socket, reply](const boost::system::error_code& error, size_t count) {
                              if (socket != self->m_socket) return;
                              self->onRead(reply, error, count);
                          });
}

void UdpConnectivityPing::armTimer() {
    if (!m_timer) return;
    m_timer->cancel();
    const uint64_t generation = ++m_timerGeneration;
    auto self = std::static_pointer_cast<UdpConnectivityPing>(shared_from_this());
    m_timer->async_wait(ticksOfMs(kTimeoutMs), [self, generation](const boost::system::error_code& ec) {
        if (generation == self->m_timerGeneration) self->onRecvTimeout(ec);
    });
}

void UdpConnectivityPing::onRead(hxproxy::BufferPtr buffer, boost::system::error_code error,
                                 std::size_t count) {
    if (m_success || !m_callback) return;
    if (error) {
        HXLOG_DEBUG("udp ping read message failed, error:%u, message:%s", error.value(),
                    error.message().c_str());
        return;
    }
    buffer->set_size(count);
    const auto verdict =
        connectivityEcho::check({buffer->c_data(), buffer->size()}, m_sendTime, m_requestLength);
    if (verdict == connectivityEcho::Verdict::success) m_success = true;
    reportResult(connectivityEcho::messageOf(verdict));
}

void UdpConnectivityPing::onRecvTimeout(const boost::system::error_code& error) {
    if (m_success || error) return;
    if (m_remainingAttempts == 0) {
        reportResult("recv msg timeout");
        return;
    }
    start();
    --m_remainingAttempts;
}

std::string UdpConnectivityPing::buildResult(const std::string& errorMessage) const {
    std::string text = "{\"ip\":\"" + connectivityEcho::escapeJson(m_destination) +
                       "\",\"protocol\":\"udp\",\"port\":" + std::to_string(m_port) +
                       ",\"isSuccess\":" + (m_success ? "true" : "false");
    if (!errorMessage.empty())
        text += ",\"errorMessage\":\"" + connectivityEcho::escapeJson(errorMessage) + "\"";
    text += "}";
    return text;
}

void UdpConnectivityPing::reportResult(const std::string& errorMessage) {
    if (m_timer) {
        ++m_timerGeneration;
        m_timer->cancel();
    }
    if (!m_callback) return;
    auto callback = std::move(m_callback);
    m_callback = nullptr;
    callback(buildResult(errorMessage), shared_from_this());
}

void UdpConnectivityPing::stop() {
    m_callback = nullptr;
    UdpPing::stop();
}

}  // namespace proxyPing

/*
 * Runs the connectivity check over UDP. Each attempt opens a new connected socket, sends m_probe's
 * request and posts one receive for the echo. A single receive timer drives retries, and each
 * retry calls start again, so it gets a new socket. Receives bound to an older socket are ignored.
 * Receive errors only log, leaving the time-out to retry or report, and a result goes out only
 * through m_probe.finish.
 */
#include "engine/ping/udpConnectivityPing.h"

#include <boost/asio/io_context.hpp>

#include <exception>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/connectivityEcho.h"

namespace proxyPing {

namespace asio = boost::asio;
using asio::ip::udp;

void UdpConnectivityPing::init(boost::shared_ptr<asio::io_context> io, const std::string& destination,
                               uint16_t port, ResultCallback callback, uint8_t pingTimes) {
    // Unlike the TCP check, pingTimes is passed on without a cap.
    m_probe.begin(std::move(callback), pingTimes);
    m_ioContext = io;
    m_destination = destination;
    m_port = port;
    m_timer = std::make_shared<hxproxy::AsioTimer>(*io);
}

bool UdpConnectivityPing::start() {
    if (!m_ioContext) return true;
    // Awaited and armed first: the request leaves inside this call.
    m_probe.awaitAnswer();
    armTimer();
    try {
        HXLOG_DEBUG("udp ping bind ip %s", hxproxy::ClientConfigure::instance()->m_localAddress.c_str());
        auto socket = ConnectivityProbe::reopen(m_socket, *m_ioContext, udp::v4());
        // Connecting fixes the peer for the send and the receive. A bad address throws here and is
        // caught below.
        socket->connect(udp::endpoint(asio::ip::make_address(m_destination), uint16_t(m_port)));
        sendRequest();
    } catch (const std::exception& e) {
        HXLOG_DEBUG("udp ping %s:%d failed, error:%s.", m_destination.c_str(), int(m_port), e.what());
        m_probe.stopAwaiting();
    }
    return true;
}

void UdpConnectivityPing::sendRequest() {
    // send returns zero only without a socket, and then there is no answer to await.
    if (send(m_probe.request(m_destination)) == 0) m_probe.stopAwaiting();
    // One receive per socket: every retry takes a new socket.
    auto reply = hxproxy::newBuffer(m_probe.requestLength() + connectivityEcho::kHeaderSize);
    auto self = std::static_pointer_cast<UdpConnectivityPing>(shared_from_this());
    auto socket = m_socket;
    socket->async_receive(asio::buffer(reply->data_end(), reply->tailroom()),
                          [self, socket, reply](const boost::system::error_code& error, size_t count) {
                              if (socket != self->m_socket) return;
                              // A closed port's ICMP error comes here too.
                              self->m_probe.stopAwaiting();
                              self->onRead(reply, error, count);
                          });
}

void UdpConnectivityPing::armTimer() {
    auto self = std::static_pointer_cast<UdpConnectivityPing>(shared_from_this());
    m_probe.arm(m_timer.get(), kTimeoutMs,
                [self](const boost::system::error_code& ec) { self->onRecvTimeout(ec); });
}

void UdpConnectivityPing::onRead(hxproxy::BufferPtr buffer, boost::system::error_code error,
                                 std::size_t count) {
    if (m_probe.settled()) return;
    if (error) {
        HXLOG_DEBUG("udp ping read message failed, error:%u, message:%s", error.value(),
                    error.message().c_str());
        // An error, the ICMP case included, reports nothing. The time-out then retries or gives
        // up.
        return;
    }
    // A datagram arrives whole, so a single receive is judged as it is.
    buffer->set_size(count);
    reportResult(m_probe.judge({buffer->c_data(), buffer->size()}));
}

void UdpConnectivityPing::onRecvTimeout(const boost::system::error_code& error) {
    if (m_probe.succeeded() || error) return;
    if (!m_probe.attemptsLeft()) {
        reportResult("recv msg timeout");
        return;
    }
    // A time-out reopens the socket, sends the request again and then spends one attempt.
    start();
    m_probe.spendAttempt();
}

std::string UdpConnectivityPing::buildResult(const std::string& errorMessage) const {
    return m_probe.resultText(m_destination, m_port, errorMessage);
}

void UdpConnectivityPing::reportResult(const std::string& errorMessage) {
    if (auto callback = m_probe.finish(m_timer.get()))
        callback(buildResult(errorMessage), shared_from_this());
}

void UdpConnectivityPing::stop() {
    m_probe.cancel();
    UdpPing::stop();
}

}  // namespace proxyPing

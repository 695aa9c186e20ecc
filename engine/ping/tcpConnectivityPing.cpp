/*
 * Runs the connectivity check over TCP. Each attempt opens a new socket and connects. Unless the
 * destination is public, it then writes m_probe's request and collects the echo until it can be
 * judged. One timer, armed for the connect or for the receive, drives retries: connect failures,
 * read errors and time-outs retry while m_probe has attempts left, and otherwise report.
 * Completions carry the socket they were posted on, and comparing it with m_socket screens out
 * those from attempts a retry replaced.
 */
#include "engine/ping/tcpConnectivityPing.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/connectivityEcho.h"

namespace proxyPing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Room for the request's length and the frame header it must not carry.
constexpr size_t kReplySlack = connectivityEcho::kHeaderSize;
}  // namespace

void TcpConnectivityPing::init(boost::shared_ptr<asio::io_context> io, const std::string& destination,
                               uint16_t port, ResultCallback callback, uint8_t pingTimes, bool isPublic) {
    // The attempt budget is capped, so a pingTimes of 255 gives 20 attempts.
    m_probe.begin(std::move(callback), std::min<uint32_t>(pingTimes, kMaxAttempts));
    m_ioContext = io;
    m_destination = destination;
    m_port = port;
    m_isPublic = isPublic;
    m_timer = std::make_shared<hxproxy::AsioTimer>(*io);
}

bool TcpConnectivityPing::start() {
    // Without init there is no loop, so start does nothing and still returns true.
    if (!m_ioContext) return true;
    m_probe.awaitAnswer();
    try {
        m_reading = false;
        m_reply.reset();
        // The connect completion captures this attempt's socket. Comparing it with m_socket later
        // tells it apart from a socket a later retry opened.
        auto socket = ConnectivityProbe::reopen(m_socket, *m_ioContext, tcp::v4());
        setSocketOptions();
        const tcp::endpoint endpoint(asio::ip::make_address(m_destination), uint16_t(m_port));
        auto self = std::static_pointer_cast<TcpConnectivityPing>(shared_from_this());
        socket->async_connect(endpoint, [self, socket](const boost::system::error_code& error) {
            self->connectCompleted(socket, error);
        });
    } catch (const std::exception& e) {
        HXLOG_DEBUG("ping address:%s:%d failed, error message:%s", m_destination.c_str(), int(m_port),
                    e.what());
        // make_address throws on a non-numeric destination. Such an attempt then just waits for
        // the timer, which retries or reports.
        m_probe.stopAwaiting();
    }
    // The timer is armed even after a failed setup, so onTimeout is the one place that retries or
    // gives up.
    armTimer(false);
    return true;
}

void TcpConnectivityPing::armTimer(bool receiving) {
    auto self = std::static_pointer_cast<TcpConnectivityPing>(shared_from_this());
    // receiving chooses the handler: onRecvTimeout re-sends on the open connection, while
    // onTimeout reopens and reconnects.
    m_probe.arm(m_timer.get(), kTimeoutMs, [self, receiving](const boost::system::error_code& ec) {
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
    // A connect that succeeded waits on for the echo it sends.
    if (socket == m_socket && error) m_probe.stopAwaiting();
    onConnect(error);
}

void TcpConnectivityPing::onConnect(boost::system::error_code error) {
    if (m_probe.settled()) return;
    if (error) {
        HXLOG_DEBUG("tcp ping connect to tcp server failed, error:%u, remote:%s:%d", error.value(),
                    m_destination.c_str(), int(m_port));
        // With attempts left, a failed connect reports nothing, and the armed timer starts the
        // next attempt.
        if (!m_probe.attemptsLeft()) reportResult(error.message());
        return;
    }
    // For a public destination a bare connect counts as success, and no echo is exchanged.
    if (m_isPublic) {
        m_probe.succeed();
        reportResult({});
        return;
    }
    sendRequest();
    m_probe.spendAttempt();
}

void TcpConnectivityPing::onTimeout(const boost::system::error_code& error) {
    // A timer that completes with an error is ignored; only a plain expiry retries.
    if (m_probe.succeeded() || error) return;
    if (!m_probe.attemptsLeft()) {
        reportResult("connect timeout");
        return;
    }
    // A connect time-out starts a whole new attempt on a new socket, and then spends one attempt.
    start();
    m_probe.spendAttempt();
}

void TcpConnectivityPing::sendRequest() {
    auto frame = m_probe.request(m_destination);
    m_probe.awaitAnswer();
    // Armed first: the write may complete before send() returns.
    armTimer(true);
    if (send(std::move(frame)) == 0) m_probe.stopAwaiting();
    // Only one read is outstanding at a time. A re-send while a read is pending reuses it, and the
    // reply keeps collecting in the same buffer.
    if (m_socket && !m_reading) read();
}

void TcpConnectivityPing::read() {
    // The buffer is sized to the request's length plus kReplySlack. It survives re-sends and is
    // dropped only when start begins a new attempt.
    if (!m_reply) m_reply = hxproxy::newBuffer(m_probe.requestLength() + kReplySlack);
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
    // Reads from a replaced socket are dropped even when they carry an error, unlike connects,
    // whose errors still count.
    if (socket != m_socket) return;
    m_reading = false;
    if (error) m_probe.stopAwaiting();
    onRead(m_reply, error, count);
}

void TcpConnectivityPing::onRead(hxproxy::BufferPtr buffer, boost::system::error_code error,
                                 std::size_t count) {
    if (m_probe.settled()) return;
    if (error) {
        HXLOG_DEBUG("tcp ping read message failed, error:%u, message:%s", error.value(),
                    error.message().c_str());
        if (!m_probe.attemptsLeft()) reportResult(error.message());
        return;
    }
    if (!buffer) return;
    // The new bytes are appended after the earlier pieces, so received spans everything collected
    // so far.
    buffer->inc_size(count);
    const std::span<const uint8_t> received(buffer->c_data(), buffer->size());
    // Reading goes on while fewer bytes than the request have come, room remains and m_probe
    // cannot decide yet. With a 24-byte request, a first piece of 10 bytes posts one more read.
    if (buffer->size() < m_probe.requestLength() && buffer->tailroom() > 0 &&
        !m_probe.answersEarlier(received)) {
        read();
        return;
    }
    reportResult(m_probe.judge(received));
}

void TcpConnectivityPing::onRecvTimeout(const boost::system::error_code& error) {
    if (m_probe.succeeded() || error) return;
    if (!m_probe.attemptsLeft()) {
        reportResult("recv msg timeout");
        return;
    }
    sendRequest();
    m_probe.spendAttempt();
}

std::string TcpConnectivityPing::buildResult(const std::string& errorMessage) const {
    return m_probe.resultText(m_destination, m_port, errorMessage);
}

void TcpConnectivityPing::reportResult(const std::string& errorMessage) {
    // The callback runs only when finish returns one, and this probe is passed along with the
    // text.
    if (auto callback = m_probe.finish(m_timer.get()))
        callback(buildResult(errorMessage), shared_from_this());
}

void TcpConnectivityPing::stop() {
    // m_probe is cancelled before the shared teardown closes the socket and drops the timer.
    m_probe.cancel();
    TcpPing::stop();
}

}  // namespace proxyPing

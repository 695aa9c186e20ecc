/*
 * Runs a repeating ICMP echo cycle: the constructor adopts a datagram ICMP socket, start resolves
 * the target, and onResolved sends the first request and starts the receive loop. Each send arms
 * the interval timer, whose handler books a loss when no matching reply came and then sends the
 * next request, so one request is outstanding per interval. Replies are matched by identifier and
 * current sequence number; an accepted one goes to recordSample and the callback. stop clears the
 * callback and closes the socket, which ends both loops through their error paths or null-socket
 * checks.
 */
#include "engine/ping/icmpPinger.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/ipChecksum.h"
#include "engine/common/probeMarker.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/icmpSocketOpen.h"
#include "engine/ping/probeClock.h"
#include "platform/icmp/icmpSocket.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::icmp;

namespace {
constexpr size_t kReplyCapacity = 100;
}

struct IcmpPinger::Impl {
    explicit Impl(asio::io_context& io) : resolver(io) {}
    icmp::resolver resolver;
    std::shared_ptr<icmp::socket> socket;
    icmp::endpoint destination{asio::ip::address_v4::any(), 0};
    bool resolved = false;
    int ident = -1;  // the identifier the kernel puts into our requests
    std::array<uint8_t, kReplyCapacity> reply{};
};

IcmpPinger::IcmpPinger(boost::shared_ptr<asio::io_context> io, std::string target, uint32_t intervalMs,
                       const std::string& interfaceName)
    : m_impl(std::make_unique<Impl>(*io)), m_target(std::move(target)), m_interval(intervalMs) {
    m_timer = std::make_shared<AsioTimer>(*io);
    const int fd = proxyPing::openIcmpSocket(interfaceName);
    HXLOG_DEBUG("icmp socket fd:%d", fd);
    // A descriptor of 0 or below leaves the socket null; start still resolves, but send only logs
    // and arms no interval, so nothing is ever reported.
    if (fd > 0) {
        // The configured protect hook, when set, receives the descriptor before asio adopts it.
        if (auto& protect = ClientConfigure::instance()->m_socketProtect) protect(fd, false);
        m_impl->socket = std::make_shared<icmp::socket>(*io);
        boost::system::error_code ec;
        m_impl->socket->assign(icmp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            HXLOG_ERROR("assign icmp socket failed, message:%s", ec.message().c_str());
            throw std::runtime_error("assign icmp socket handle failed");
        }
        // A negative ident makes send match on the random identifier instead.
        m_impl->ident = hxplatform::icmp::echoIdent(fd);
    }
}

IcmpPinger::~IcmpPinger() {
    m_callback = nullptr;
    if (m_timer) m_timer->cancel();
    if (m_impl->socket) {
        boost::system::error_code ec;
        m_impl->socket->close(ec);
    }
}

std::array<uint8_t, IcmpPinger::kRequestSize> IcmpPinger::buildRequest(uint16_t identifier,
                                                                       uint16_t sequence) {
    std::array<uint8_t, kRequestSize> request{};
    request[0] = 8;
    request[4] = uint8_t(identifier >> 8);
    request[5] = uint8_t(identifier);
    request[6] = uint8_t(sequence >> 8);
    request[7] = uint8_t(sequence);
    // The payload is the engine's probe marker; the checksum is computed with bytes 2-3 still zero
    // and written big-endian.
    std::copy(kIcmpProbeMarker.begin(), kIcmpProbeMarker.end(), request.begin() + 8);
    const uint16_t checksum = internetChecksum(request.data(), request.size());
    request[2] = uint8_t(checksum >> 8);
    request[3] = uint8_t(checksum);
    return request;
}

bool IcmpPinger::accepts(std::span<const uint8_t> datagram, uint16_t identifier, uint16_t sequence) {
    const auto message = hxplatform::icmp::icmpMessage(datagram);
    if (message.size() < 8) return false;
    // Type 0 is echo reply; identifier and sequence are read big-endian and both must equal the
    // expected values.
    return message[0] == 0 && uint16_t(message[4] << 8 | message[5]) == identifier &&
           uint16_t(message[6] << 8 | message[7]) == sequence;
}

void IcmpPinger::start(std::function<void(int)> callback) {
    m_callback = std::move(callback);
    auto self = shared_from_this();
    m_impl->resolver.async_resolve(
        m_target, "", icmp::resolver::address_configured,
        [self](const boost::system::error_code& ec, const icmp::resolver::results_type& results) {
            if (ec) return self->onResolved(true, ec.value(), ec.message());
            // An empty result ends the cycle quietly: onResolved is not called, so nothing is sent
            // or reported.
            if (results.empty()) return;
            self->m_impl->destination = icmp::endpoint(results.begin()->endpoint().address(), 0);
            self->m_impl->resolved = true;
            self->onResolved(false, 0, {});
        });
}

void IcmpPinger::onResolved(bool failed, int code, const std::string& message) {
    if (failed) {
        HXLOG_ERROR("icmp ping resolve error: code=%d, msg=%s", code, message.c_str());
        return;
    }
    // send logs and returns without arming the interval when the socket is missing; this check
    // keeps the receive loop from starting as well.
    send();
    if (!m_impl->socket) {
        HXLOG_ERROR("icmp socket is null,dest=%s", getTarget().c_str());
        return;
    }
    receive();
}

void IcmpPinger::send() {
    const uint16_t random = uint16_t(getRandom());
    // The kernel puts the socket's ident into the request; replies carry it.
    m_identifier = m_impl->ident >= 0 ? uint16_t(m_impl->ident) : random;
    // The request carries the random identifier; matching uses m_identifier, which is the socket's
    // ident when known.
    const auto request = buildRequest(random, m_sequence);
    if (!m_impl->socket || !m_impl->socket->is_open()) {
        HXLOG_ERROR("icmp socket is null or not open,dest=%s", getTarget().c_str());
        return;
    }
    // Stamped before the send: a thread preempted right after send_to
    // returned would otherwise measure a delay shorter than the path's.
    m_sendTime = proxyPing::steadyMs();
    // A request that cannot leave (no route for a moment, the link down)
    // counts as sent and lost: the interval goes on, so the pinger reports
    // again once the path is back.
    ++m_statistics.sent;
    // Armed before send_to so a throwing send still keeps the cycle going; the exception is logged
    // and swallowed.
    armInterval();
    try {
        m_impl->socket->send_to(asio::buffer(request), m_impl->destination);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("\"IcmpPinger::send\" thow system error exception: code=%d, msg=%s", e.code().value(),
                    e.code().message().c_str());
    } catch (const std::exception& e) {
        HXLOG_ERROR("\"IcmpPinger::send\" thow standard exception: %s", e.what());
    }
}

void IcmpPinger::armInterval() {
    auto self = shared_from_this();
    // Each wait holds the pinger through self, so it lives until the handler runs.
    m_timer->async_wait(proxyPing::ticksOfMs(m_interval), [self](const boost::system::error_code& ec) {
        self->onInterval(bool(ec), ec.value(), ec.message());
    });
}

void IcmpPinger::onInterval(bool failed, int code, const std::string& message) {
    // A cancelled or failed wait ends the cycle: no loss is booked and no request is sent.
    if (failed) {
        HXLOG_DEBUG("icmp ping timeout error: code=%d, msg=%s", code, message.c_str());
        return;
    }
    // No accepted reply since the last send: the sequence moves on so a late reply no longer
    // matches, one loss is booked and -1 is reported while the socket is open. After a reply
    // onReceive already advanced the sequence, so only the flag is cleared.
    if (!m_replied) {
        ++m_sequence;
        ++m_statistics.lost;
        if (m_callback && isRunning()) m_callback(-1);
    } else {
        m_replied = false;
    }
    // With a 1000 ms interval: sequence 0 is sent at 0 ms, a reply at 30 ms reports 30 and moves
    // to sequence 1, and at 1000 ms this sends sequence 1.
    if (m_impl->socket) send();
}

void IcmpPinger::receive() {
    if (!m_impl->socket) return;
    auto self = shared_from_this();
    m_impl->socket->async_receive(asio::buffer(m_impl->reply),
                                  [self](const boost::system::error_code& ec, size_t length) {
                                      self->onReceive(length, bool(ec), ec.value(), ec.message());
                                  });
}

void IcmpPinger::onReceive(size_t length, bool failed, int code, const std::string& message) {
    if (failed) {
        HXLOG_DEBUG("icmp ping receive error: code=%d, msg=%s", code, message.c_str());
        return;
    }
    if (length == 0) {
        HXLOG_ERROR("icmp ping receive data len error: len=%d", 0);
        return;
    }
    const std::span<const uint8_t> datagram(m_impl->reply.data(), std::min(length, m_impl->reply.size()));
    // A reply to a request already counted as lost no longer matches.
    if (!m_replied && accepts(datagram, m_identifier, m_sequence)) {
        // Reaching here needs m_replied false, so a duplicate reply within the same interval is
        // not booked twice.
        int64_t delay = proxyPing::steadyMs() - m_sendTime;
        // Delays below 2 ms, including 0 or a negative clock difference, become 1 ms, so 0 is
        // never reported.
        if (delay < 2) delay = 1;
        recordSample(int(std::min<int64_t>(delay, INT32_MAX)));
        if (m_callback && isRunning()) m_callback(int(delay));
        ++m_sequence;
        m_replied = true;
    }
    // The receive loop re-arms after every datagram, matching or not; only a receive error, such
    // as from a closed socket, ends it.
    receive();
}

void IcmpPinger::recordSample(int delay) {
    // The window keeps the last kWindow delays, dropping the oldest; m_delaySum is never reduced,
    // so the average covers every accepted reply, not just the window.
    if (m_delays.size() >= kWindow) m_delays.pop_front();
    m_delays.push_back(delay);
    m_delaySum += uint64_t(delay);
    auto& s = m_statistics;
    // A zero min or max counts as unset, so the first sample sets both; after that min falls and
    // max rises only when a sample passes them.
    if (!(s.minDelay > 0 && s.minDelay < delay)) s.minDelay = delay;
    if (!(s.maxDelay > 0 && s.maxDelay > delay)) s.maxDelay = delay;
    // Replies are sent minus lost: replies of 10 and 30 ms with one loss between them give sent 3,
    // lost 1, sum 40, so avgDelay 20.
    const uint32_t replies = s.sent - s.lost;
    if (s.avgDelay > 0 && replies > 0)
        s.avgDelay = int32_t(m_delaySum / replies);
    else
        s.avgDelay = delay;
}

void IcmpPinger::stop() {
    // Cleared first so a queued handler reports nothing; closing makes the pending receive fail,
    // and the interval handler then finds no socket.
    m_callback = nullptr;
    if (m_timer) m_timer->cancel();
    if (m_impl->socket) {
        boost::system::error_code ec;
        m_impl->socket->close(ec);
    }
    m_impl->socket.reset();
}

bool IcmpPinger::isRunning() {
    // Also gates every callback, so after stop no result is delivered.
    return m_impl->socket && m_impl->socket->is_open();
}

std::string IcmpPinger::getTarget() {
    return m_impl->destination.address().to_string();
}

}  // namespace hxproxy

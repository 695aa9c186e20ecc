/*
 * Sends one ICMP echo request on a datagram socket and reports one JSON result through the
 * callback given to init. init adopts the descriptor from openIcmpSocket into an asio socket and
 * creates the timer. start parses the destination, sends the request, and arms a single receive
 * and a 500 ms wait. The first of the receive, the wait or a failure becomes a delay in report,
 * whose flag lets only that first result through. The object must be owned by a shared_ptr before
 * init, since report and start call shared_from_this.
 */
#include "engine/ping/icmpPing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/icmp.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/common/asioTimer.h"
#include "engine/common/common.h"
#include "engine/common/ipChecksum.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/icmpSocketOpen.h"
#include "engine/ping/probeClock.h"
#include "platform/icmp/icmpSocket.h"

namespace proxyPing {

namespace asio = boost::asio;
using asio::ip::icmp;

namespace {
// Exactly kRequestSize - 8 = 32 letters are copied as the payload, so the terminating null is not.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwabcdefghi";
// Receive buffer; onReceive reads at most this many bytes of any datagram.
constexpr size_t kReplyCapacity = 100;
}  // namespace

struct IcmpPing::Impl {
    std::shared_ptr<icmp::socket> socket;
    icmp::endpoint endpoint;
    // False until start parses the destination; report then prints the parsed address instead of
    // the raw text.
    bool hasEndpoint = false;
    std::array<uint8_t, kReplyCapacity> reply{};
};

IcmpPing::IcmpPing() : m_impl(std::make_unique<Impl>()) {}

IcmpPing::~IcmpPing() = default;

std::array<uint8_t, IcmpPing::kRequestSize> IcmpPing::buildRequest(uint16_t identifier, uint16_t sequence) {
    std::array<uint8_t, kRequestSize> request{};
    // Type 8 is echo request; code and checksum bytes stay zero while the checksum is computed
    // over the whole request, then bytes 2-3 receive it big-endian.
    request[0] = 8;
    request[4] = uint8_t(identifier >> 8);
    request[5] = uint8_t(identifier);
    request[6] = uint8_t(sequence >> 8);
    request[7] = uint8_t(sequence);
    std::memcpy(request.data() + 8, kAlphabet, kRequestSize - 8);
    const uint16_t checksum = hxproxy::internetChecksum(request.data(), request.size());
    request[2] = uint8_t(checksum >> 8);
    request[3] = uint8_t(checksum);
    return request;
}

bool IcmpPing::readHeader(std::span<const uint8_t> datagram, ReplyHeader& header) {
    const auto message = hxplatform::icmp::icmpMessage(datagram);
    if (message.size() < 8) return false;
    header.type = message[0];
    // Identifier and sequence are big-endian: bytes 0x01 0x02 give 258.
    header.identifier = uint16_t(message[4] << 8 | message[5]);
    header.sequence = uint16_t(message[6] << 8 | message[7]);
    return true;
}

bool IcmpPing::accepts(std::span<const uint8_t> datagram, uint16_t sequence) {
    ReplyHeader header;
    // The identifier is not compared, so only type 0 (echo reply) and the sequence number decide.
    return readHeader(datagram, header) && header.type == 0 && header.sequence == sequence;
}

std::string IcmpPing::resultText(const std::string& ip, int delay) {
    std::string text = "{\"ip\":\"";
    for (char c : ip) {
        // Address texts never need escaping; anything else is dropped rather
        // than breaking the document.
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) text.push_back(c);
    }
    text += "\",\"delay\":" + std::to_string(delay) + ",\"protocol\":\"icmp\"}";
    return text;
}

void IcmpPing::init(boost::shared_ptr<asio::io_context> io, const std::string& destination,
                    ResultCallback callback, bool /*waitReply*/) {
    m_callback = std::move(callback);
    m_destination = destination;
    m_impl->socket = std::make_shared<icmp::socket>(*io);
    // A descriptor of 0 or below counts as failure: the socket object is dropped and -1 reported
    // at once, so a later start finds no socket and report's flag blocks a second result.
    const int fd = openIcmpSocket();
    if (fd <= 0) {
        m_impl->socket.reset();
        report(-1);
    } else {
        boost::system::error_code ec;
        // On a failed assign the descriptor is closed here, because the asio socket has not taken
        // it, and the error escapes to the caller.
        m_impl->socket->assign(icmp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            HXLOG_ERROR("assign icmp socket failed, message:%s", ec.message().c_str());
            throw std::runtime_error("assign icmp socket handle failed");
        }
    }
    // Sequence and counters restart on each init; start raises the sequence to 1 before the first
    // send.
    m_sequence = 0;
    m_replyCount = 0;
    m_impl->hasEndpoint = false;
    m_timer = std::make_shared<hxproxy::AsioTimer>(*io);
}

bool IcmpPing::start() {
    boost::system::error_code ec;
    // The destination must be a literal address; no name lookup happens here.
    const auto address = asio::ip::make_address(m_destination, ec);
    if (ec) {
        HXLOG_ERROR("ping %s failed.", m_destination.c_str());
        // Its detection waits for every ping's result: one that is never
        // sent is unanswered.
        report(-1);
        return false;
    }
    m_impl->endpoint = icmp::endpoint(address, 0);
    m_impl->hasEndpoint = true;
    try {
        ++m_sequence;
        // A fresh random identifier per send; since accepts ignores it, it only fills the header.
        const auto request = buildRequest(uint16_t(hxproxy::getRandom()), m_sequence);
        if (!m_impl->socket) throw std::runtime_error("no icmp socket");
        // Stamped just before send_to so the delay covers the send itself; a throwing send_to
        // lands in the catch, which reports -1.
        m_sendTime = steadyMs();
        m_impl->socket->send_to(asio::buffer(request), m_impl->endpoint);
        m_replyCount = 0;
        auto self = shared_from_this();
        // One receive only: the first datagram decides the result, matching or not.
        m_impl->socket->async_receive(asio::buffer(m_impl->reply),
                                      [self](const boost::system::error_code& error, size_t length) {
                                          self->onReceive(length, bool(error));
                                      });
        // The handler ignores the error code; onTimeout reports -1 only while no reply was
        // accepted.
        if (m_timer)
            m_timer->async_wait(ticksOfMs(kTimeoutMs),
                                [self](const boost::system::error_code&) { self->onTimeout(); });
    } catch (const std::exception& e) {
        HXLOG_DEBUG("icmp ping %s send failed: %s", m_destination.c_str(), e.what());
        report(-1);
    }
    // True whenever the address parsed, even if the send then failed and -1 was reported.
    return true;
}

void IcmpPing::stop() {
    boost::system::error_code ec;
    // Closing aborts the pending receive, whose handler then returns on the error; the timer
    // pointer is reset so start finds none.
    if (m_impl->socket) m_impl->socket->close(ec);
    m_impl->socket.reset();
    if (m_timer) m_timer->cancel();
    m_timer.reset();
}

void IcmpPing::onReceive(size_t length, bool failed) {
    // A failed or aborted receive reports nothing here and leaves the result to the wait.
    if (failed || length == 0) return;
    const std::span<const uint8_t> datagram(m_impl->reply.data(), std::min(length, m_impl->reply.size()));
    if (accepts(datagram, m_sequence)) {
        // The first accepted reply cancels the wait; the delay is steadyMs minus the send stamp,
        // e.g. 1023 - 1000 = 23 ms.
        if (m_replyCount++ == 0 && m_timer) m_timer->cancel();
        report(int((steadyMs() - m_sendTime)));
        return;
    }
    ReplyHeader header;
    // Read only for the log line; with fewer than 8 bytes the fields keep their zero defaults.
    readHeader(datagram, header);
    report(-1);
    HXLOG_INFO("not icmp, %d bytes recv, icmp seq:%d, time:%d, type:%d, icmp_hdr.identifier():%d",
               int(length), int(header.sequence), int(steadyMs() - m_sendTime), int(header.type),
               int(header.identifier));
}

void IcmpPing::onTimeout() {
    if (m_replyCount == 0) report(-1);
}

void IcmpPing::report(int delay) {
    // One result per ping: a failed socket is not reported again by the send,
    // nor a foreign datagram again by the time-out.
    if (m_reported) return;
    m_reported = true;
    // Before start parsed an address, the raw destination text is reported.
    const std::string ip = m_impl->hasEndpoint ? m_impl->endpoint.address().to_string() : m_destination;
    if (m_callback) m_callback(resultText(ip, delay), shared_from_this());
}

}  // namespace proxyPing

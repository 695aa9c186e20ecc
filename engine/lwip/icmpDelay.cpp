/*
 * IcmpDelay serves an ICMP flow whose echo requests are answered locally after a delay. send asks
 * ProtocolFilter for a delay for the game and IPv4 destination. When the delay is at least 1 and
 * the packet is an echo request, send turns it into an echo reply in place and arms m_replyTimer
 * to hand it to the session's input. Re-arming cancels any reply still waiting, so at most one is
 * pending. stopTimer marks the timer stopped before cancelling it, and onReplyTimer checks that
 * mark, so neither close nor the destructor lets a reply through.
 */
#include "engine/lwip/icmpDelay.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

constexpr uint8_t kIcmpProtocol = 1;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kEchoHeader = 8;

// Reads a big-endian 16-bit field.
uint16_t read16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

}  // namespace

IcmpDelay::IcmpDelay(IoContextPtr io, std::shared_ptr<EndPointAdapter> source,
                     std::shared_ptr<EndPointAdapter> destination)
    : OutputTransportBase(*destination),
      m_io(std::move(io)),
      m_srcEndPoint(std::move(source)),
      m_dstEndPoint(std::move(destination)) {
    // The IPv4 address is cached for the per-packet filter lookup; IPv6 flows are refused in send.
    if (!m_dstEndPoint->isIpv6()) m_dstIpv4 = m_dstEndPoint->getIpv4();
    // Without an io context there is no timer, so send never schedules a reply.
    if (m_io) m_replyTimer = std::make_shared<AsioTimer>(*m_io);
    m_open = true;
}

IcmpDelay::~IcmpDelay() {
    try {
        stopTimer();
    } catch (const std::exception& error) {
        HXLOG_ERROR("cancel icmp socket failed:%s", error.what());
    }
    m_replyTimer.reset();
    m_open = false;
}

bool IcmpDelay::makeEchoReply(uint8_t* message, size_t length) {
    // Only an echo request has a reply: the checksum update below assumes
    // the type byte goes from 8 to 0.
    if (!message || length < kEchoHeader || message[0] != kEchoRequest) return false;
    HXLOG_DEBUG("icmp header, type:%d, code:%d, id:%d, seqno:%d, checksum:%d", message[0], message[1],
                read16(message + 4), read16(message + 6), read16(message + 2));
    message[0] = kEchoReply;
    // The type byte is the high byte of the first checksummed word, so 8 to 0 lowers that word by
    // 0x0800 and the ones'-complement checksum rises by 0x0800 with end-around carry. For example,
    // 0xFA00 + 0x0800 = 0x10200, which folds to 0x0201.
    uint32_t sum = uint32_t{read16(message + 2)} + 0x0800;
    sum = (sum & 0xFFFF) + (sum >> 16);
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum);
    return true;
}

size_t IcmpDelay::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) {
    // 0 means nothing was taken.
    if (!buffer || m_dstEndPoint->isIpv6()) return 0;
    uint32_t delay = 0;
    ProtocolFilter::instance()->matchPacket(m_dstEndPoint->getGameId(), kIcmpProtocol, m_dstIpv4, delay);
    HXLOG_DEBUG("icmp delay receive a icmp package, delay:%d, buffer size:%d", delay,
                static_cast<int>(buffer->size()));
    // A delay of 0 means no rule matched, and the packet is not taken.
    if (delay < 1) return 0;
    if (!makeEchoReply(buffer->data(), buffer->size())) return 0;
    const size_t size = buffer->size();
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("delay icmp shared session is nullptr!");
        // The packet still counts as taken, but no reply is scheduled.
        return size;
    }
    if (m_replyTimer && !m_replyTimer->isStopped()) {
        // Re-arming cancels the reply still waiting. Rounded up to whole
        // ticks (1/1024 s), and one more: the clock reads whole ticks, so a
        // wait starts up to one tick before now. The reply never comes
        // before the delay.
        const int64_t ticks = (int64_t{delay} * 1024 + 999) / 1000 + 1;
        // A delay of 50 ms gives (51200 + 999) / 1000 + 1 = 53 ticks. The lambda holds self and
        // the session so both outlive the wait, and the same buffer is sent back as the reply.
        m_replyTimer->async_wait(TimeType(ticks), [self = shared_from_this(), session,
                                                   reply = buffer](const boost::system::error_code& error) {
            // A cancelled wait arrives with an error and sends nothing.
            if (!error) self->onReplyTimer(session, reply);
        });
    }
    return size;
}

void IcmpDelay::onReplyTimer(const std::shared_ptr<Session>& session, const BufferPtr& reply) {
    // Closed meanwhile: the flow is over.
    if (!m_replyTimer || m_replyTimer->isStopped()) return;
    session->sendToInput(reply, nullptr, "");
}

void IcmpDelay::stopTimer() {
    if (!m_replyTimer) return;
    // Marking the timer stopped first covers a handler that had already completed: it then sees
    // the mark in onReplyTimer.
    m_replyTimer->setStopped(true);
    m_replyTimer->cancel();
}

void IcmpDelay::cancel() {
    try {
        // Only system_error is caught here, while the destructor catches every std::exception.
        stopTimer();
    } catch (const boost::system::system_error& error) {
        HXLOG_ERROR("cancel icmp socket failed:%s", error.what());
    }
}

void IcmpDelay::close() {
    // A reply still waiting would reach an input that is gone.
    cancel();
    // Once the timer is null, later sends schedule nothing.
    m_replyTimer.reset();
    m_open = false;
}

int IcmpDelay::getNativeHandle() {
    // The handle is the remote IPv4 address as an int, or 0 for IPv6.
    return static_cast<int>(m_remoteEndpoint.isIpv6() ? 0 : m_remoteEndpoint.getIpv4());
}

std::string IcmpDelay::toString() {
    return "icmp:" + m_srcEndPoint->getAddressString() + "|" + m_dstEndPoint->getAddressString();
}

}  // namespace hxproxy

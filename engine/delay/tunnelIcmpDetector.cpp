/*
 * Sends ICMP echo requests through the detector's session and times their echoes. uploadUdpMessage
 * builds each probe with buildProbe, hands it to the session and arms the interval timer. Replies
 * come back through send, which recovers the send time from the echo's payload and marks the
 * interval answered. onTimer settles each interval by counting a loss or reporting an answer, then
 * asks the owner's flow check whether to send on the current flow, leave the send to a reopened
 * flow, or count a probe with no flow. The outstanding, cut, carried and reply flags carry a
 * probe's state between these calls, and rejoin resets them.
 */
#include "engine/delay/tunnelIcmpDetector.h"

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/common.h"
#include "engine/common/ipChecksum.h"
#include "engine/delay/delayClock.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/probeClock.h"
#include "engine/session/session.h"

namespace hxproxy {

TunnelIcmpDetector::TunnelIcmpDetector(std::shared_ptr<EndPointAdapter> destination)
    : InputTransportBase("tunnel"), m_destination(std::move(destination)) {}

TunnelIcmpDetector::TunnelIcmpDetector(const TunnelIcmpDetector& other)
    : DelayDetector(),
      InputTransportBase(other.getOutTag()),
      std::enable_shared_from_this<TunnelIcmpDetector>(),
      m_destination(other.m_destination),
      m_interval(other.m_interval),
      m_stats(other.m_stats),
      m_sequence(other.m_sequence),
      m_area(other.m_area),
      m_index(other.m_index) {}

TunnelIcmpDetector::~TunnelIcmpDetector() {
    if (m_timer) m_timer->cancel();
}

void TunnelIcmpDetector::init(IoPtr io, uint32_t interval, const std::string&, std::span<const uint16_t>,
                              const std::string&) {
    // Re-initialising drops any earlier timer, so its pending tick fails the identity check in
    // startTimer.
    cancelTimer(true);
    m_halted = false;
    m_interval = interval;
    // Without an event loop no timer exists, so startTimer never arms and no tick ever follows a
    // probe.
    if (!io) {
        HXLOG_ERROR("tunnel delay detector without event loop, area=%s", m_area.c_str());
        return;
    }
    m_timer = std::make_shared<AsioTimer>(*io);
}

std::string TunnelIcmpDetector::getTarget() {
    return m_destination ? m_destination->getAddressString() : std::string();
}

BufferPtr TunnelIcmpDetector::buildProbe(int64_t stamp, uint16_t identifier, uint16_t sequence) {
    const std::string payload = delayClock::stampText(stamp);
    BufferPtr buffer = newBuffer(uint32_t(payload.size()));
    buffer->write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    // Type 8 with code 0 is an echo request. The checksum bytes stay zero while the sum is taken,
    // and identifier and sequence are written big-endian, so identifier 0x1234 becomes bytes 0x12,
    // 0x34.
    const uint8_t header[kHeaderSize] = {
        8, 0, 0, 0, uint8_t(identifier >> 8), uint8_t(identifier), uint8_t(sequence >> 8), uint8_t(sequence)};
    buffer->prepend(header, sizeof header);
    // The checksum covers header and payload together, which is why it is computed only after the
    // header is prepended.
    const uint16_t checksum = internetChecksum(buffer->data(), buffer->size());
    (*buffer)[2] = uint8_t(checksum >> 8);
    (*buffer)[3] = uint8_t(checksum);
    return buffer;
}

std::optional<int64_t> TunnelIcmpDetector::replyStamp(const uint8_t* data, size_t size) {
    // Only a message of exactly header plus 13 stamp characters is parsed; the header's own bytes
    // are not checked.
    if (!data || size != kProbeSize) return std::nullopt;
    return delayClock::parseStamp(
        std::string_view(reinterpret_cast<const char*>(data) + kHeaderSize, kStampSize));
}

size_t TunnelIcmpDetector::uploadUdpMessage(const BufferPtr&,
                                            const std::shared_ptr<EndPointAdapter>& remote) {
    const uint16_t identifier = uint16_t(getRandom());
    // The 64-bit counter is cut to 16 bits in the packet, and it advances even when no session
    // takes the probe.
    const uint16_t sequence = uint16_t(m_sequence++);
    BufferPtr probe = buildProbe(delayClock::stampMs(), identifier, sequence);
    auto session = lockSession();
    // Without its session the detector falls silent for good.
    if (!session) return 0;
    const auto target = probeTarget(remote);
    const size_t sent = session->sendToOutput(probe, target);
    m_waitingTarget.reset();
    if (sent > 0) {
        m_stats.countSent();
        m_probeOutstanding = true;
        m_probeCut = false;
        m_probeCarried = true;
    } else if (m_flowCheck) {
        // The interval's probe all the same: it goes out once the flow is
        // accepted, and a flow that never is leaves it lost.
        m_stats.countSent();
        m_probeOutstanding = true;
        m_probeCut = false;
        m_probeCarried = false;
        m_waitingTarget = target;
    }
    // The timer is armed in every case above, so a refused probe without a flow check is simply
    // retried at the next tick, neither counted sent nor counted lost.
    startTimer();
    return sent;
}

void TunnelIcmpDetector::onOutputConnected() {
    // Taken and cleared first, so a second connection notice sends nothing.
    auto target = std::move(m_waitingTarget);
    m_waitingTarget.reset();
    auto session = lockSession();
    // Only a probe still waiting in its interval and not yet answered goes out, and it is not
    // counted sent a second time.
    if (!target || !session || !m_probeOutstanding || m_replyReceived) return;
    // A fresh stamp is used, so the delay is measured from when the flow took the probe.
    BufferPtr probe = buildProbe(delayClock::stampMs(), uint16_t(getRandom()), uint16_t(m_sequence++));
    if (session->sendToOutput(probe, target) > 0) m_probeCarried = true;
}

void TunnelIcmpDetector::startTimer() {
    if (!m_timer || m_halted) return;
    auto self = shared_from_this();
    // A tick already due when its timer was replaced is not this timer's.
    m_timer->async_wait(proxyPing::ticksOfMs(m_interval),
                        [self, timer = m_timer](const boost::system::error_code& ec) {
                            if (timer == self->m_timer) self->onTimer(bool(ec));
                        });
}

bool TunnelIcmpDetector::rejoin(const IoPtr& io) {
    if (m_halted || !io) return false;
    // The old timer is dropped, so its pending tick fails the identity check in startTimer.
    cancelTimer(true);
    m_timer = std::make_shared<AsioTimer>(*io);
    // The old flow will never answer it: unanswered, it counts for nothing.
    if ((m_probeOutstanding || m_probeCut) && !m_replyReceived) m_stats.withdrawSent();
    m_probeOutstanding = false;
    m_probeCut = false;
    m_probeCarried = false;
    m_waitingTarget.reset();
    m_replyReceived = false;
    m_stopped = false;
    m_closed = false;
    return true;
}

void TunnelIcmpDetector::onTimer(bool failed) {
    if (failed) return;
    // A probe still waiting for its flow when the tick arrives is never sent.
    m_waitingTarget.reset();
    if (m_probeOutstanding) {
        m_probeOutstanding = false;
        if (m_replyReceived) {
            m_replyReceived = false;
            onAnswered();
        } else {
            m_stats.countLost();
            m_lostCarried = m_probeCarried;
            onLost();
        }
    }
    // Checked after the callbacks, because they may have halted the detector.
    if (m_halted) return;
    if (m_flowCheck) {
        switch (m_flowCheck()) {
            case RelayFlowTurn::reopened:
                // The new flow's first probe went out and armed the timer.
                return;
            case RelayFlowTurn::none:
                // No flow: the interval's probe goes nowhere and counts lost
                // at the next tick, in its own interval.
                m_stats.countSent();
                m_probeOutstanding = true;
                m_probeCarried = false;
                m_replyReceived = false;
                startTimer();
                return;
            case RelayFlowTurn::carrying:
                break;
        }
    }
    // With no flow check, or with a flow that is still carrying, the next probe goes to the
    // destination and re-arms the timer.
    uploadUdpMessage({}, m_destination);
}

size_t TunnelIcmpDetector::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    if (!buffer) return 0;
    // Anything not shaped like a probe echo is ignored. The delay comes from the stamp the echo
    // carries, so an echo of an older probe still marks this interval answered.
    const auto stamp = replyStamp(buffer->c_data(), buffer->size());
    if (!stamp) return 0;
    const int32_t delay = delayClock::delaySince(*stamp);
    m_stats.record(delay);
    m_summary = DelaySummary::now(delay);
    m_replyReceived = true;
    onReply(delay);
    return 0;
}

void TunnelIcmpDetector::cancelTimer(bool drop) {
    if (m_timer) m_timer->cancel();
    // Dropping the timer makes startTimer a no-op until init or rejoin creates a new one.
    if (drop) m_timer.reset();
}

void TunnelIcmpDetector::halt() {
    m_halted = true;
    // The timer object is kept; the halted flag is what stops startTimer from re-arming it.
    cancelTimer(false);
}

void TunnelIcmpDetector::shutdown() {
    // The flow ended by itself: the timer runs on, and the owner's check at
    // the next tick opens another flow. The probe out is settled there.
    if (!m_halted && m_timer && m_flowCheck) {
        markClosed();
        return;
    }
    // Otherwise the detector stops for good: the timer is dropped, and the probe that is out is
    // cut so that a later move can withdraw it.
    cancelTimer(true);
    cutProbe();
    m_stopped = true;
    markClosed();
}

void TunnelIcmpDetector::close() {
    // Unlike shutdown, this leaves the timer as it is.
    cutProbe();
    m_stopped = true;
    markClosed();
}

void TunnelIcmpDetector::cutProbe() {
    // A cut probe is no longer outstanding, so no tick counts it lost; only rejoin takes it back
    // off the sent count.
    if (m_probeOutstanding) m_probeCut = true;
    m_probeOutstanding = false;
}

}  // namespace hxproxy

/*
 * Measures the delay to an entry node over UDP echo. Each probe carries its send time and the
 * entry address as text, the node echoes it back, and the delay is now minus that stamp. Probes go
 * out in bursts of kBurst, spaced kBurstSpacingMs apart. After the last probe of a burst the timer
 * waits the interval, and endBurst then counts every probe still pending as lost before starting
 * the next burst. The losses counted on a socket decide when moveAfter switches port. The recorded
 * outcomes, answered or lost, feed getLossRate.
 */
#include "engine/delay/entryDelayDetector.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cstring>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/delay/delayClock.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/probeClock.h"

namespace hxproxy {

namespace asio = boost::asio;

void EntryDelayDetector::init(IoPtr io, uint32_t interval, const std::string& target,
                              std::span<const uint16_t> ports, const std::string& protocol) {
    if (!setUp(std::move(io), interval, target, ports, protocol, "entry delay detector")) return;
    // The history is pre-filled with kOutcomes default outcomes, so it is full from the first
    // probe and each record drops the oldest.
    m_outcomes.assign(kOutcomes, ProbeOutcome{});
}

void EntryDelayDetector::onSocketOpened() {
    HXLOG_DEBUG("entry delay detector init socket to entry node \"%s:%u\", this:%p", m_entryIp.c_str(),
                unsigned(currentPort()), (void*)this);
}

void EntryDelayDetector::start() {
    // One probe goes out and one receive is armed; the timer chains all later probes.
    sendProbe();
    receive();
}

void EntryDelayDetector::sendProbe() {
    // With no socket and losses under the limit, the chain stops here, since no timer is armed.
    if (m_stopped || !probeDue(m_socketLosses, kLossesBeforeMove)) return;
    try {
        const int64_t sendTime = delayClock::stampMs();
        // Pending probes are keyed by their millisecond stamp, so two probes stamped in the same
        // millisecond share one entry.
        m_pending.insert(uint64_t(sendTime));
        // The step is advanced before sending, so reaching kBurst - 1 marks this probe as the last
        // of its burst.
        m_burstStep = uint8_t((m_burstStep + 1) % kBurst);
        // The payload is the stamp text, a colon and the entry address; parseReply checks both
        // halves of the echo.
        const std::string text = delayClock::stampText(sendTime) + ":" + m_entryIp;
        BufferPtr buffer = newBuffer(uint32_t(text.size()));
        buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // The port move comes after the probe is stamped and pending, so the probe goes out on the
        // new socket.
        const bool reopened = moveAfter(m_socketLosses, kLossesBeforeMove);
        // The probe is counted sent even without a socket.
        m_stats.countSent();
        auto self = shared_from_this();
        // Without a socket the probe counts as lost at the end of its burst.
        if (hasSocket()) {
            asyncSend(buffer, [self, buffer](const boost::system::error_code& ec, size_t sent) {
                if (ec) {
                    HXLOG_ERROR("send entry node ping msg error,%s, this:%p", ec.message().c_str(),
                                (void*)self.get());
                } else if (sent < buffer->size()) {
                    HXLOG_ERROR(
                        "send entry node ping msg size mismatch, sent size:%zu, buf "
                        "size:%zu, this:%p",
                        sent, buffer->size(), (void*)self.get());
                }
            });
        }
        // The last probe of a burst waits the full interval and then settles the burst. Otherwise
        // the next probe follows after the spacing. That wait ignores its error, and sendProbe
        // returns by itself once stopped.
        if (m_burstStep == kBurst - 1) {
            if (!m_timer) {
                HXLOG_ERROR("start timer failed, cancel:%d this:%p", int(m_stopped), (void*)this);
            } else {
                m_timer->async_wait(proxyPing::ticksOfMs(m_interval),
                                    [self](const boost::system::error_code& ec) { self->endBurst(ec); });
            }
        } else if (m_timer) {
            m_timer->async_wait(proxyPing::ticksOfMs(kBurstSpacingMs),
                                [self](const boost::system::error_code&) { self->sendProbe(); });
        }
        // Closing the old socket aborted its receive, so the new socket needs one of its own.
        if (reopened) receive();
    } catch (const std::exception& e) {
        HXLOG_ERROR("send ping to entry node \"%s\" thow standard exception,msg=%s", m_entryIp.c_str(),
                    e.what());
    }
}

void EntryDelayDetector::endBurst(const boost::system::error_code& ec) {
    if (ec) {
        HXLOG_ERROR("entry delay detector timer canceled, ip=%s, this:%p", m_entryIp.c_str(), (void*)this);
        return;
    }
    if (m_stopped) {
        HXLOG_DEBUG("entry delay detector canceled, ip=%s, this:%p", m_entryIp.c_str(), (void*)this);
        return;
    }
    // Moving and then clearing leaves m_pending empty for the next burst, whatever state the move
    // left behind.
    const std::set<uint64_t> unanswered = std::move(m_pending);
    m_pending.clear();
    for (uint64_t sendTime : unanswered) {
        // Each loss counts toward kLossesBeforeMove. Replies do not reset this count; only a
        // successful move does.
        ++m_socketLosses;
        m_stats.countLost();
        recordOutcome(sendTime, -1);
    }
    sendProbe();
}

void EntryDelayDetector::receive() {
    // Nothing is rearmed after stop or without a socket.
    if (m_stopped || !hasSocket()) {
        HXLOG_INFO("async receive entry node ping reply canceled, ip=%s, this:%p", m_entryIp.c_str(),
                   (void*)this);
        return;
    }
    auto self = shared_from_this();
    receiveReply([self](const boost::system::error_code& ec, size_t length, const BufferPtr& buffer) {
        self->onReceive(ec, length, buffer);
    });
}

// A valid reply reads "<stamp>:<entryIp>". It is split at the first colon, and everything after it
// must equal the entry address exactly. reason is pointed at a static message on each failure.
std::optional<int64_t> EntryDelayDetector::parseReply(const uint8_t* data, size_t size,
                                                      const std::string& entryIp, const char*& reason) {
    if (!data) {
        reason = "entry node ping reply buf is null";
        return std::nullopt;
    }
    if (size == 0) {
        reason = "entry node ping reply buf len == 0";
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        reason = "entry node ping reply is invalid";
        return std::nullopt;
    }
    if (text.substr(colon + 1) != entryIp) {
        reason = "entry node ping reply ip no match";
        return std::nullopt;
    }
    auto stamp = delayClock::parseStamp(text.substr(0, colon));
    if (!stamp) reason = "entry node ping reply is invalid";
    return stamp;
}

void EntryDelayDetector::onReceive(const boost::system::error_code& ec, size_t length,
                                   const BufferPtr& buffer) {
    // An aborted receive comes from a closed socket, after stop or a port move. Neither that case
    // nor any other error rearms the receive here.
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        HXLOG_ERROR("receive entry node reply error,%s, this:%p, cancel:%d", ec.message().c_str(),
                    (void*)this, int(m_stopped));
        return;
    }
    // The size is clamped to the capacity before parsing.
    buffer->set_size(std::min(length, buffer->max_size()));
    const char* reason = "";
    const auto sendTime = parseReply(buffer->c_data(), buffer->size(), m_entryIp, reason);
    // An invalid reply is not followed by a new receive; the next port move's reopen arms one.
    if (!sendTime) {
        HXLOG_INFO("%s", reason);
        HXLOG_ERROR("replay error:%p", (void*)this);
        return;
    }
    const int32_t delay = delayClock::delaySince(*sendTime);
    m_stats.record(delay);
    // The summary carries the wall-clock time at which this reply was booked.
    m_summary = DelaySummary::now(delay);
    recordOutcome(uint64_t(*sendTime), delay);
    receive();
}

void EntryDelayDetector::recordOutcome(uint64_t sendTime, int32_t delay) {
    // At most kOutcomes outcomes are kept, and the oldest is dropped first.
    if (m_outcomes.size() >= kOutcomes) m_outcomes.erase(m_outcomes.begin());
    // Losses are kept as -1, and delays are capped at INT16_MAX (32767 ms) to fit the field.
    const int16_t kept = delay < 0 ? int16_t(-1) : int16_t(std::min<int32_t>(delay, INT16_MAX));
    m_outcomes.push_back({sendTime, kept});
    // A reply settles its probe, a 0 ms one (a near link) included.
    if (delay >= 0) m_pending.erase(sendTime);
}

float EntryDelayDetector::getLossRate() const {
    // The rate is 0 until more than half the history exists. Example: 3 losses among 10 outcomes
    // give 0.3.
    if (m_outcomes.size() <= kOutcomes / 2) return 0;
    const auto lost = std::count_if(m_outcomes.begin(), m_outcomes.end(),
                                    [](const ProbeOutcome& o) { return o.delay == -1; });
    return float(lost) / float(m_outcomes.size());
}

void EntryDelayDetector::stop() {
    // Cancelling makes endBurst return on its error, and closing the socket aborts the pending
    // receive, which onReceive then drops.
    if (m_timer) m_timer->cancel();
    closeSocket();
    m_io.reset();
    m_stopped = true;
}

std::string EntryDelayDetector::getResult() {
    // ping_ip is the entry address, with ping_dst "entry_node".
    return resultText(m_entryIp, "entry_node");
}

}  // namespace hxproxy

/*
 * Holds one ICMP pinger for its subclasses. makePinger replaces it, and startPinger sends each
 * outcome to the summary and, if asked, to onPingResult. onPingResult lets the failure budget
 * decide when the callback gets the unreachable event.
 */
#include "engine/delay/pingerDelayDetector.h"

#include <boost/asio/io_context.hpp>

#include "engine/ping/icmpPinger.h"

namespace hxproxy {

PingerDelayDetector::~PingerDelayDetector() {
    if (m_pinger) m_pinger->stop();
}

void PingerDelayDetector::makePinger(const IoPtr& io, const std::string& target, uint32_t interval) {
    // The old pinger is stopped and released before its replacement is made.
    stopPinger(true);
    m_pinger = std::make_shared<IcmpPinger>(io, target, interval);
}

void PingerDelayDetector::startPinger(bool report) {
    if (!m_pinger) return;
    auto self = shared_from_this();
    // The lambda holds the detector alive while the pinger can call it. Only answers refresh the
    // summary; an unanswered probe keeps the last one.
    m_pinger->start([self, report](int delay) {
        if (delay >= 0) self->m_summary = DelaySummary::now(delay);
        if (report) self->onPingResult(delay);
    });
}

void PingerDelayDetector::stopPinger(bool drop) {
    if (m_pinger && m_pinger->isRunning()) m_pinger->stop();
    if (drop) m_pinger.reset();
}

bool PingerDelayDetector::isRunning() {
    return m_pinger && m_pinger->isRunning();
}

std::string PingerDelayDetector::getTarget() {
    return m_pinger ? m_pinger->getTarget() : std::string();
}

void PingerDelayDetector::onPingResult(int delay) {
    if (!m_pinger) return;
    // The event goes out only on outcomes for which the budget returns true.
    if (!m_budget.onOutcome(delay)) return;
    // Copied first: the owner stops the detector from inside the call.
    if (auto callback = m_callback)
        callback(shared_from_this(), Event{kUnreachableCode, kUnreachableMessage});
}

DelayFigures PingerDelayDetector::figures() {
    // Needs a pinger: the getResult callers check m_pinger first.
    return DelayStatistics::figuresOf(m_pinger->getStatistics(), m_pinger->getDelays());
}

}  // namespace hxproxy

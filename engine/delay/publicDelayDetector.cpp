/*
 * Ignores the configured ports and protocol and pings the target by ICMP. Its result renders the
 * pinger's figures tagged local, icmp and public.
 */
#include "engine/delay/publicDelayDetector.h"

#include "engine/delay/delayResult.h"
#include "engine/ping/pinger.h"

namespace hxproxy {

void PublicDelayDetector::init(IoPtr io, uint32_t interval, const std::string& target,
                               std::span<const uint16_t>, const std::string&) {
    // The failure budget is reset before the new pinger's first outcome.
    m_budget.reset();
    makePinger(io, target, interval);
}

void PublicDelayDetector::stop() {
    m_callback = nullptr;
    // The pinger is kept, so getResult can still render its figures after stop.
    stopPinger(false);
}

std::string PublicDelayDetector::getResult() {
    if (!m_pinger) return {};
    DelayResult result;
    result.add("area", "local")
        .add("ping_ip", m_pinger->getTarget())
        .add("ping_method", "icmp")
        .add("ping_dst", "public")
        .statistics(figures());
    return result.text();
}

}  // namespace hxproxy

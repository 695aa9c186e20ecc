/*
 * Measures the delay to a detection point through the shared pinger base, reporting its figures
 * under area "local" with method "icmp".
 */
#include "engine/delay/detectionPointPing.h"

#include "engine/delay/delayResult.h"
#include "engine/ping/pinger.h"

namespace hxproxy {

void DetectionPointPing::init(IoPtr io, uint32_t interval, const std::string& target,
                              std::span<const uint16_t>, const std::string&) {
    // Every init starts over with a fresh failure budget and index 0, so setIndex has to follow
    // init.
    m_budget.reset();
    m_index = 0;
    makePinger(io, target, interval);
}

void DetectionPointPing::stop() {
    m_callback = nullptr;
    stopPinger(false);
}

std::string DetectionPointPing::getResult() {
    // Without a pinger there is nothing to report, so the result is empty.
    if (!m_pinger) return {};
    DelayResult result;
    result.add("index", m_index)
        .add("area", "local")
        .add("ping_ip", m_pinger->getTarget())
        .add("ping_method", "icmp")
        .add("ping_dst", "detection_point")
        .statistics(figures());
    return result.text();
}

}  // namespace hxproxy

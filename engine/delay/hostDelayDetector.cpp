/*
 * Each init makes a fresh pinger. Stop clears the callback and drops the pinger, so no later
 * outcome is reported.
 */
#include "engine/delay/hostDelayDetector.h"

namespace hxproxy {

void HostDelayDetector::init(IoPtr io, uint32_t interval, const std::string& target,
                             std::span<const uint16_t>, const std::string&) {
    m_budget.reset();
    makePinger(io, target, interval);
}

void HostDelayDetector::stop() {
    m_callback = nullptr;
    stopPinger(true);
}

}  // namespace hxproxy

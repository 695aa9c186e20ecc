/*
 * Makes the gateway detector's pinger for the given target and renders that pinger's figures as a
 * result document tagged local, icmp and gateway.
 */
#include "engine/delay/gatewayDelayDetector.h"

#include "engine/delay/delayResult.h"
#include "engine/ping/pinger.h"

namespace hxproxy {

void GatewayDelayDetector::init(IoPtr io, uint32_t interval, const std::string& target,
                                std::span<const uint16_t>, const std::string&) {
    // getTarget reads this copy, not the pinger.
    m_gatewayIp = target;
    makePinger(io, m_gatewayIp, interval);
}

std::string GatewayDelayDetector::getResult() {
    // Empty until init has made a pinger.
    if (!m_pinger) return {};
    DelayResult result;
    result.add("area", "local")
        .add("ping_ip", m_pinger->getTarget())
        .add("ping_method", "icmp")
        .add("ping_dst", "gateway")
        .statistics(figures());
    return result.text();
}

}  // namespace hxproxy

/*
 * Formats the exit-node detector's result: area, origin, index, the ICMP method, the in-tunnel
 * exit address and the statistics figures, as one result text.
 */
#include "engine/delay/exitDelayDetector.h"

#include "engine/delay/delayResult.h"

namespace hxproxy {

std::string ExitDelayDetector::getResult() {
    DelayResult result;
    result.add("area", m_area)
        .add("from", m_from)
        .add("index", m_index)
        .add("ping_method", "icmp")
        .add("ping_ip", kExitAddress)
        .add("ping_dst", "exit_node")
        .statistics(m_stats.figures());
    return result.text();
}

}  // namespace hxproxy

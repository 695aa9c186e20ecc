/*
 * Copies a PortList's ranges into compact records, flagging each one that is exactly a plain,
 * non-negated 53. Apply then tests the source or destination port against them. The context's
 * ignore and DNS-wildcard bits decide whether the flagged records, or the others, hold regardless
 * of the port.
 */
#include "engine/dispatcher/router/portMatcher.h"

#include <algorithm>

#include "engine/common/portList.h"
#include "engine/dispatcher/routingContext.h"

namespace dispatcher {

PortMatcher::PortMatcher(const PortList& ports, Direction direction) : m_direction(direction) {
    m_ranges.reserve(ports.ranges().size());
    for (const auto& range : ports.ranges()) {
        Range record;
        record.low = static_cast<uint16_t>(range->low);
        record.high = static_cast<uint16_t>(range->high);
        record.negated = range->negated ? 1 : 0;
        // A range such as 50-60 or !53 is not flagged, even though it involves 53.
        record.dnsOnly = (range->low == 53 && range->high == 53 && !range->negated) ? 1 : 0;
        m_ranges.push_back(record);
    }
}

bool PortMatcher::Apply(const RoutingContext& context) const {
    // An empty list never holds, not even when the port is ignored.
    if (m_ranges.empty()) return false;
    const bool source = m_direction == Direction::Source;
    const uint16_t port = source ? context.srcPort : context.dstPort;
    const bool ignored = (context.ignoreMask & (source ? kIgnoreSrcPort : kIgnoreDstPort)) != 0;
    const bool dnsWildcard = (context.ignoreMask & kDnsPortWildcard) != 0;
    if (ignored && dnsWildcard) return true;
    if (ignored) {
        // Only a list made of plain 53 ranges still constrains the port.
        return std::any_of(m_ranges.begin(), m_ranges.end(),
                           [port](const Range& r) { return !r.dnsOnly || r.admits(port); });
    }
    if (dnsWildcard) {
        // Every plain-53 record holds for any port here: list "53" with port 443 gives true.
        return std::any_of(m_ranges.begin(), m_ranges.end(),
                           [port](const Range& r) { return r.dnsOnly || r.admits(port); });
    }
    return std::any_of(m_ranges.begin(), m_ranges.end(), [port](const Range& r) { return r.admits(port); });
}

}  // namespace dispatcher

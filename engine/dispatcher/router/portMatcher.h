// Tests the destination or source port against a rule's port list. Ranges of
// exactly 53 get special treatment so that a DNS dispatch with partial
// knowledge can still find the DNS rules.
#pragma once

#include <vector>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class PortList;

class PortMatcher : public Condition {
public:
    struct Range {
        uint16_t low = 0;
        uint16_t high = 0;
        uint8_t negated = 0;
        uint8_t dnsOnly = 0;  // exactly 53, not negated

        bool admits(uint16_t port) const { return (low <= port && port <= high) != (negated != 0); }
    };

    PortMatcher(const PortList& ports, Direction direction);
    // An empty list never holds.
    bool Apply(const RoutingContext& context) const override;

    const std::vector<Range>& ranges() const { return m_ranges; }

private:
    std::vector<Range> m_ranges;
    Direction m_direction;
};

}  // namespace dispatcher

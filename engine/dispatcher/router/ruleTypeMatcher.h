// Keeps address rules off flows that carry a domain and domain rules off
// flows that carry none; DNS flows pass both.
#pragma once

#include "engine/dispatcher/router/condition.h"
#include "engine/dispatcher/router/ruleType.h"

namespace dispatcher {

class RuleTypeMatcher : public Condition {
public:
    explicit RuleTypeMatcher(uint32_t type) : m_type(type) {}
    bool Apply(const RoutingContext& context) const override;

private:
    uint32_t m_type;
};

}  // namespace dispatcher

// Turns a rule record into the AND chain of its conditions, cheapest tests
// first: rule type, game flag, exclusivity, ports, protocols, size, count,
// payload, then domains and addresses.
#pragma once

#include <memory>

namespace dispatcher {

class ConditionChan;
struct RoutingRuleConfig;

// Null, with an error line, for an illegal rule type. Throws the address
// parsers' errors for an address entry that does not parse.
std::shared_ptr<ConditionChan> BuildCondition(const RoutingRuleConfig& rule);

}  // namespace dispatcher

/*
 * Passes a rule when its type fits the flow: the ignore mask and port 53 pass every type, an empty
 * domain rejects only domain rules, and a present domain rejects only address rules.
 */
#include "engine/dispatcher/router/ruleTypeMatcher.h"

#include "engine/dispatcher/routingContext.h"

namespace dispatcher {

bool RuleTypeMatcher::Apply(const RoutingContext& context) const {
    if (context.ignoreMask & kIgnoreRuleType) return true;
    if (context.dstPort == 53) return true;
    if (context.domain.empty()) return m_type != static_cast<uint32_t>(RuleType::Domain);
    return m_type != static_cast<uint32_t>(RuleType::Ip);
}

}  // namespace dispatcher

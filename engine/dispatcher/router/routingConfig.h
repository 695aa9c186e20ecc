// The rule list the configuration parsers fill for a routing router: fixed
// rules, then the document's rules in document order, then the default rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace dispatcher {

struct RoutingRuleConfig;

struct RoutingConfig {
    std::vector<std::shared_ptr<RoutingRuleConfig>> rules;
};

// Number of fixed rules placed before the document's rules by the last fixed
// rule parser; the router subtracts it from the rule numbers it logs so that
// they count from the document's first rule. Games may be configured on
// different threads.
extern std::atomic<uint32_t> g_dispatcherRouterExtraRuleCount;

}  // namespace dispatcher

// A dispatcher's rules in configuration order; answers which rule's outbound
// tag applies to a flow. Built once, then only read (from any thread).
#pragma once

#include <memory>
#include <vector>

namespace dispatcher {

class OutboundManager;
class Route;
class Rule;
struct RoutingConfig;
struct RoutingContext;

class RoutingRouter {
public:
    // Builds each record's conditions, in order. A record whose conditions
    // cannot be built (an illegal rule type, an address that does not parse)
    // is dropped with an error line; the others are kept. A null
    // configuration gives a router that never matches.
    explicit RoutingRouter(const std::shared_ptr<RoutingConfig>& config);

    // Each pick below first looks at the rules with the flow as it is. A
    // flow whose domain no rule names lands on the domain default; when an
    // address rule covers its destination, that rule decides instead.
    //
    // First rule whose conditions hold, or null.
    std::shared_ptr<Rule> pickRouteInternal(const std::shared_ptr<RoutingContext>& context) const;
    // The first matching rule's tag, whatever its handler.
    std::shared_ptr<Route> PickRoute(const std::shared_ptr<RoutingContext>& context) const;
    // First matching rule among the deep-check rules (deepCheck true) or
    // among the others. A rule whose tag has no handler is logged and skipped.
    std::shared_ptr<Route> PickRouteByHandlerType(const std::shared_ptr<RoutingContext>& context,
                                                  const std::shared_ptr<OutboundManager>& manager,
                                                  bool deepCheck) const;
    // First matching rule that is neither deep-check nor local; else the last
    // matching local rule.
    std::shared_ptr<Route> PickRouteNoLocal(const std::shared_ptr<RoutingContext>& context,
                                            const std::shared_ptr<OutboundManager>& manager) const;

    size_t size() const { return m_rules.size(); }
    const std::vector<std::shared_ptr<Rule>>& rules() const { return m_rules; }

private:
    // The 1-based number of the rule a scan picked, 0 for none; a scan over
    // `documentOnly` rules passes the defaults by.
    template <typename Scan>
    size_t decide(const RoutingContext& context, Scan scan) const;
    size_t firstMatch(const RoutingContext& context, bool documentOnly) const;
    size_t firstMatchByHandlerType(const RoutingContext& context, const OutboundManager& manager,
                                   bool deepCheck, bool documentOnly) const;
    size_t firstMatchNoLocal(const RoutingContext& context, const OutboundManager& manager,
                             bool documentOnly) const;

    std::vector<std::shared_ptr<Rule>> m_rules;
    std::vector<bool> m_defaults;  // per rule: one of the document's defaults
};

}  // namespace dispatcher

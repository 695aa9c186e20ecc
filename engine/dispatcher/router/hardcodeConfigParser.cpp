/*
 * Appends fixed rules to config->rules. Local addresses come first, one rule each, sent to the
 * "local" outbound for every destination port except 53. Tunnel addresses follow, one rule each,
 * sent to the "tunnel" outbound and also added to the route table. The tag for each list is
 * fetched or created before its loop, and an empty list or an empty tag adds no rules for that
 * list. The total added is written to g_dispatcherRouterExtraRuleCount.
 */
#include "engine/dispatcher/router/hardcodeConfigParser.h"

#include "engine/dispatcher/proxy/outbound.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

HardcodeConfigParser::HardcodeConfigParser(std::shared_ptr<OutboundManager> manager,
                                           std::vector<std::string> localIps,
                                           std::vector<std::string> tunnelIps,
                                           std::shared_ptr<hxproxy::RouteBackend> routeBackend)
    : BaseRoutingConfigParser(nullptr, std::move(manager), std::move(routeBackend)),
      m_localIps(std::move(localIps)),
      m_tunnelIps(std::move(tunnelIps)) {}

void HardcodeConfigParser::ParseOwn(const std::shared_ptr<RoutingConfig>& config) {
    uint32_t count = 0;
    if (!m_localIps.empty()) {
        // An empty returned tag skips the whole local list.
        const std::string tag = GetOrCreateOutboundTag("local", kHardcodeLocalTag);
        if (!tag.empty()) {
            for (const std::string& address : m_localIps) {
                auto rule = std::make_shared<RoutingRuleConfig>();
                rule->outboundTag = tag;
                rule->ruleType = static_cast<uint32_t>(RuleType::Any);
                rule->dip.push_back(address);
                rule->dport = std::make_shared<PortList>("!53");
                config->rules.push_back(std::move(rule));
                ++count;
                HXLOG_DEBUG("add a hardcode rule %s to %s, addRuleCount %d", address.c_str(), "local",
                            static_cast<int>(count));
            }
        }
    }
    if (!m_tunnelIps.empty()) {
        const std::string tag = GetOrCreateOutboundTag("tunnel", kHardcodeTunnelTag);
        if (!tag.empty()) {
            for (const std::string& address : m_tunnelIps) {
                auto rule = std::make_shared<RoutingRuleConfig>();
                rule->outboundTag = tag;
                rule->ruleType = static_cast<uint32_t>(RuleType::Ip);
                rule->dip.push_back(address);
                // Called while rule still owns the object; after the move on the next line rule is
                // null.
                AddNonLocalIpToRouteTable(*rule, address);
                config->rules.push_back(std::move(rule));
                ++count;
                HXLOG_DEBUG("add a hardcode rule %s to %s, addRuleCount:%d", address.c_str(), "tunnel",
                            static_cast<int>(count));
            }
        }
    }
    // Overwritten on every call, not added to: 2 local and 3 tunnel addresses give 5, and two
    // empty lists give 0.
    g_dispatcherRouterExtraRuleCount = count;
    HXLOG_DEBUG("addRuleCount g_dispatcherRouterExtraRuleCount %d", static_cast<int>(count));
}

}  // namespace dispatcher

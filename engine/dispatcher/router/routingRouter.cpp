/*
 * Answers which rule's outbound tag a flow takes. The constructor builds each record's condition
 * chain and marks which rules are document defaults and which one is the domain default. Every
 * pick runs a scan through decide. decide takes the first match, and when that match is the domain
 * default and the flow has a usable destination, it rescans the non-default rules with the domain
 * cleared so that an address rule can take the flow. The scans differ in which handler types they
 * accept, looked up per rule through the OutboundManager; rule numbers are 1-based, with 0 for no
 * match.
 */
#include "engine/dispatcher/router/routingRouter.h"

#include <exception>

#include "engine/dispatcher/proxy/outboundHandler.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/router/buildCondition.h"
#include "engine/dispatcher/router/conditionChan.h"
#include "engine/dispatcher/router/route.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "engine/dispatcher/router/rule.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

namespace {

constexpr const char* kDeepCheckHandler = "deepCheck";
constexpr const char* kLocalHandler = "local";

// The per-hit lines run for every flow: format them only when they are kept.
bool debugEnabled() {
    auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
    return log->getLevel() <= 1 && log->hasLogger();
}

// Rule number as the document counts it.
int documentNumber(size_t n) {
    return static_cast<int>(n) - static_cast<int>(g_dispatcherRouterExtraRuleCount.load());
}

void logHit(size_t n, const RoutingContext& context) {
    if (!debugEnabled()) return;
    const uint32_t extra = g_dispatcherRouterExtraRuleCount.load();
    HXLOG_DEBUG("ruleCount = %d - %d = %d hit,domain:%s,dstAddr:%s:%d", static_cast<int>(n),
                static_cast<int>(extra), static_cast<int>(n) - static_cast<int>(extra),
                context.domain.c_str(), context.dstAddr.c_str(), static_cast<int>(context.dstPort));
}

// A flow with a domain and a destination the rules may still look at.
bool addressRulesMayDecide(const RoutingContext& context) {
    constexpr uint32_t kAddressUnknown = kIgnoreDstIp | kIgnoreRuleType;
    return !context.domain.empty() && context.dstPort != 53 && (context.ignoreMask & kAddressUnknown) == 0 &&
           !context.dstAddr.empty();
}

}  // namespace

RoutingRouter::RoutingRouter(const std::shared_ptr<RoutingConfig>& config) {
    if (config) {
        m_rules.reserve(config->rules.size());
        size_t n = 0;
        for (const auto& record : config->rules) {
            ++n;
            // The counter advances before the null skip, so logged numbers stay positions in the
            // configuration even when records are skipped.
            if (!record) continue;
            std::shared_ptr<ConditionChan> chain;
            // A record whose condition throws drops only that rule; the records after it are still
            // built.
            try {
                chain = BuildCondition(*record);
            } catch (const std::exception& e) {
                HXLOG_ERROR("RoutingRouter drop rule %d of config, its condition is invalid: %s",
                            documentNumber(n), e.what());
                continue;
            }
            if (!chain) continue;
            const bool domainDefault =
                record->isDefault && record->ruleType == static_cast<uint32_t>(RuleType::Domain);
            m_rules.push_back(std::make_shared<Rule>(record->outboundTag, std::move(chain), domainDefault));
            // Pushed in step with m_rules so both share indices; a dropped record adds to neither.
            m_defaults.push_back(record->isDefault);
        }
    }
    HXLOG_DEBUG("order successfully");
}

template <typename Scan>
size_t RoutingRouter::decide(const RoutingContext& context, Scan scan) const {
    const size_t picked = scan(context, false);
    // The first pick stands unless it is the domain default and the flow can also be judged by
    // address.
    if (picked == 0 || !m_rules[picked - 1]->isDomainDefault() || !addressRulesMayDecide(context))
        return picked;
    // Without its domain the flow is an address flow: only the document's
    // address rules can take it now, each default having had its turn.
    RoutingContext byAddress = context;
    byAddress.domain.clear();
    const size_t addressRule = scan(byAddress, true);
    if (addressRule == 0) return picked;
    if (debugEnabled()) {
        HXLOG_DEBUG("no rule names domain:%s, the address rule %d decides %s:%d", context.domain.c_str(),
                    documentNumber(addressRule), context.dstAddr.c_str(), static_cast<int>(context.dstPort));
    }
    return addressRule;
}

size_t RoutingRouter::firstMatch(const RoutingContext& context, bool documentOnly) const {
    // Counting from 1 leaves 0 free to mean no match.
    for (size_t n = 1; n <= m_rules.size(); ++n) {
        if (documentOnly && m_defaults[n - 1]) continue;
        if (!m_rules[n - 1]->Apply(context)) continue;
        if (debugEnabled()) {
            HXLOG_DEBUG("pickRouteInternal ruleCount = %d ,domain:%s,dstAddr:%s:%d", static_cast<int>(n),
                        context.domain.c_str(), context.dstAddr.c_str(), static_cast<int>(context.dstPort));
        }
        return n;
    }
    return 0;
}

size_t RoutingRouter::firstMatchByHandlerType(const RoutingContext& context, const OutboundManager& manager,
                                              bool deepCheck, bool documentOnly) const {
    for (size_t n = 1; n <= m_rules.size(); ++n) {
        if (documentOnly && m_defaults[n - 1]) continue;
        const auto& rule = m_rules[n - 1];
        auto handler = manager.GetHandler(rule->tag());
        // A tag without a handler cannot be classified, so the rule is skipped instead of ending
        // the scan.
        if (!handler) {
            HXLOG_ERROR(
                "RoutingRouter PickRouteByHandlerType,but the handler is null rule count in config:%d",
                documentNumber(n));
            continue;
        }
        // The handler-type test comes first: rules of the other pass cost no
        // condition.
        if ((handler->GetHandlerType() == kDeepCheckHandler) != deepCheck) continue;
        if (!rule->Apply(context)) continue;
        logHit(n, context);
        return n;
    }
    return 0;
}

size_t RoutingRouter::firstMatchNoLocal(const RoutingContext& context, const OutboundManager& manager,
                                        bool documentOnly) const {
    // Each later matching local rule overwrites this, so the last one wins, while any other match
    // returns at once: with local rules 2 and 5 and another rule 7 all matching, 7 is picked;
    // without 7, 5 is.
    size_t lastLocal = 0;
    for (size_t n = 1; n <= m_rules.size(); ++n) {
        if (documentOnly && m_defaults[n - 1]) continue;
        const auto& rule = m_rules[n - 1];
        auto handler = manager.GetHandler(rule->tag());
        if (!handler) {
            HXLOG_ERROR("RoutingRouter PickRouteNoLocal,but the handler is null,rule count in config:%d",
                        documentNumber(n));
            continue;
        }
        const std::string type = handler->GetHandlerType();
        // Deep-check rules are passed over before their conditions are evaluated.
        if (type == kDeepCheckHandler) continue;
        if (!rule->Apply(context)) continue;
        if (type == kLocalHandler) {
            lastLocal = n;
            continue;
        }
        logHit(n, context);
        return n;
    }
    if (lastLocal != 0) logHit(lastLocal, context);
    return lastLocal;
}

std::shared_ptr<Rule> RoutingRouter::pickRouteInternal(const std::shared_ptr<RoutingContext>& context) const {
    if (!context) return nullptr;
    const size_t n = decide(
        *context, [&](const RoutingContext& c, bool documentOnly) { return firstMatch(c, documentOnly); });
    return n == 0 ? nullptr : m_rules[n - 1];
}

std::shared_ptr<Route> RoutingRouter::PickRoute(const std::shared_ptr<RoutingContext>& context) const {
    auto rule = pickRouteInternal(context);
    // The route holds its own copy of the tag, since DefaultRoute takes the string by value.
    return rule ? std::make_shared<DefaultRoute>(rule->tag()) : nullptr;
}

std::shared_ptr<Route> RoutingRouter::PickRouteByHandlerType(const std::shared_ptr<RoutingContext>& context,
                                                             const std::shared_ptr<OutboundManager>& manager,
                                                             bool deepCheck) const {
    if (!context || !manager) return nullptr;
    const size_t n = decide(*context, [&](const RoutingContext& c, bool documentOnly) {
        return firstMatchByHandlerType(c, *manager, deepCheck, documentOnly);
    });
    return n == 0 ? nullptr : std::make_shared<DefaultRoute>(m_rules[n - 1]->tag());
}

std::shared_ptr<Route> RoutingRouter::PickRouteNoLocal(
    const std::shared_ptr<RoutingContext>& context, const std::shared_ptr<OutboundManager>& manager) const {
    if (!context || !manager) return nullptr;
    const size_t n = decide(*context, [&](const RoutingContext& c, bool documentOnly) {
        return firstMatchNoLocal(c, *manager, documentOnly);
    });
    return n == 0 ? nullptr : std::make_shared<DefaultRoute>(m_rules[n - 1]->tag());
}

}  // namespace dispatcher

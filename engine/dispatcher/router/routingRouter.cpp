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

}  // namespace

RoutingRouter::RoutingRouter(const std::shared_ptr<RoutingConfig>& config) {
    if (config) {
        m_rules.reserve(config->rules.size());
        size_t n = 0;
        for (const auto& record : config->rules) {
            ++n;
            if (!record) continue;
            std::shared_ptr<ConditionChan> chain;
            try {
                chain = BuildCondition(*record);
            } catch (const std::exception& e) {
                HXLOG_ERROR("RoutingRouter drop rule %d of config, its condition is invalid: %s",
                            documentNumber(n), e.what());
                continue;
            }
            if (chain) m_rules.push_back(std::make_shared<Rule>(record->outboundTag, std::move(chain)));
        }
    }
    HXLOG_DEBUG("order successfully");
}

std::shared_ptr<Rule> RoutingRouter::pickRouteInternal(const std::shared_ptr<RoutingContext>& context) const {
    if (!context) return nullptr;
    for (size_t n = 1; n <= m_rules.size(); ++n) {
        const auto& rule = m_rules[n - 1];
        if (!rule->Apply(*context)) continue;
        if (debugEnabled()) {
            HXLOG_DEBUG("pickRouteInternal ruleCount = %d ,domain:%s,dstAddr:%s:%d", static_cast<int>(n),
                        context->domain.c_str(), context->dstAddr.c_str(),
                        static_cast<int>(context->dstPort));
        }
        return rule;
    }
    return nullptr;
}

std::shared_ptr<Route> RoutingRouter::PickRoute(const std::shared_ptr<RoutingContext>& context) const {
    auto rule = pickRouteInternal(context);
    return rule ? std::make_shared<DefaultRoute>(rule->tag()) : nullptr;
}

std::shared_ptr<Route> RoutingRouter::PickRouteByHandlerType(const std::shared_ptr<RoutingContext>& context,
                                                             const std::shared_ptr<OutboundManager>& manager,
                                                             bool deepCheck) const {
    if (!context || !manager) return nullptr;
    for (size_t n = 1; n <= m_rules.size(); ++n) {
        const auto& rule = m_rules[n - 1];
        auto handler = manager->GetHandler(rule->tag());
        if (!handler) {
            HXLOG_ERROR(
                "RoutingRouter PickRouteByHandlerType,but the handler is null rule count in config:%d",
                documentNumber(n));
            continue;
        }
        // The handler-type test comes first: rules of the other pass cost no
        // condition.
        if ((handler->GetHandlerType() == kDeepCheckHandler) != deepCheck) continue;
        if (!rule->Apply(*context)) continue;
        logHit(n, *context);
        return std::make_shared<DefaultRoute>(rule->tag());
    }
    return nullptr;
}

std::shared_ptr<Route> RoutingRouter::PickRouteNoLocal(
    const std::shared_ptr<RoutingContext>& context, const std::shared_ptr<OutboundManager>& manager) const {
    if (!context || !manager) return nullptr;
    size_t lastLocal = 0;
    for (size_t n = 1; n <= m_rules.size(); ++n) {
        const auto& rule = m_rules[n - 1];
        auto handler = manager->GetHandler(rule->tag());
        if (!handler) {
            HXLOG_ERROR("RoutingRouter PickRouteNoLocal,but the handler is null,rule count in config:%d",
                        documentNumber(n));
            continue;
        }
        const std::string type = handler->GetHandlerType();
        if (type == kDeepCheckHandler) continue;
        if (!rule->Apply(*context)) continue;
        if (type == kLocalHandler) {
            lastLocal = n;
            continue;
        }
        logHit(n, *context);
        return std::make_shared<DefaultRoute>(rule->tag());
    }
    if (lastLocal == 0) return nullptr;
    logHit(lastLocal, *context);
    return std::make_shared<DefaultRoute>(m_rules[lastLocal - 1]->tag());
}

}  // namespace dispatcher

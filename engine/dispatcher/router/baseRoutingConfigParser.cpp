/*
 * Runs a chain of routing parsers over one routing configuration and gives them shared helpers.
 * Each parser copies its JSON object when constructed. Parse runs the parser's own ParseOwn and
 * then the next link. The helpers look up or create outbounds in the shared manager and push
 * system routes through a route adapter. GetOrCreateOutboundTag builds a setting element and hands
 * it to EnsureOutbound, which creates an outbound through the register's default map only when the
 * tag is free.
 */
#include "engine/dispatcher/router/baseRoutingConfigParser.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "engine/dispatcher/proxy/outboundCreatorRegister.h"
#include "engine/dispatcher/proxy/outboundHandler.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/proxy/wrapHandler.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "engine/log/nuvixLog.h"
#include "engine/netconf/routeAdapter.h"

namespace dispatcher {

std::atomic<uint32_t> g_dispatcherRouterExtraRuleCount{0};

BaseRoutingConfigParser::BaseRoutingConfigParser(const rapidjson::Value* config,
                                                 std::shared_ptr<OutboundManager> manager,
                                                 std::shared_ptr<hxproxy::RouteBackend> routeBackend)
    : m_outboundManager(std::move(manager)),
      m_routeAdapter(routeBackend ? std::make_unique<hxproxy::RouteAdapter>(std::move(routeBackend))
                                  : std::make_unique<hxproxy::RouteAdapter>()) {
    // The object is deep-copied into the parser's own document, so document() stays valid after
    // the caller's JSON is gone.
    if (config) {
        m_document = std::make_unique<rapidjson::Document>();
        m_document->CopyFrom(*config, m_document->GetAllocator());
    }
}

BaseRoutingConfigParser::~BaseRoutingConfigParser() = default;

void BaseRoutingConfigParser::Parse(const std::shared_ptr<RoutingConfig>& config) {
    // A null configuration skips this link's own step but is still passed on, so the rest of the
    // chain runs.
    if (config) ParseOwn(config);
    if (m_next) m_next->Parse(config);
}

const std::shared_ptr<BaseRoutingConfigParser>& BaseRoutingConfigParser::SetNext(
    std::shared_ptr<BaseRoutingConfigParser> next) {
    m_next = std::move(next);
    return m_next;
}

void BaseRoutingConfigParser::AddNonLocalIpToRouteTable(const RoutingRuleConfig& rule,
                                                        const std::string& address) {
    auto handler = m_outboundManager ? m_outboundManager->GetHandler(rule.outboundTag) : nullptr;
    if (!handler) {
        HXLOG_WARN("AddNonLocalIpToRouteTable get a nullptr handler %s", rule.outboundTag.c_str());
        return;
    }
    if (handler->GetHandlerType() == "local") return;
    // Entries starting with "geoip:" are skipped, as are rules with local outbounds above. Only
    // literal addresses leaving through a non-local outbound get a route.
    if (address.rfind("geoip:", 0) == 0) return;
    // IPv6 is not routed here.
    if (address.find("::") != std::string::npos || std::count(address.begin(), address.end(), ':') > 1)
        return;
    m_routeAdapter->addRoute(1, address);
}

std::string BaseRoutingConfigParser::GetOrCreateOutboundTag(const std::string& handlerType,
                                                            const std::string& fallbackTag) {
    rapidjson::Document setting(rapidjson::kObjectType);
    auto& allocator = setting.GetAllocator();
    rapidjson::Value inner(rapidjson::kObjectType);
    std::string tag;
    std::string handler;
    // Local and block reuse the tag of the first handler of that type in tag order, so several
    // defaults share one outbound. The fallback tag is used only when no such handler exists.
    if (handlerType == "local" || handlerType == "block") {
        handler = handlerType;
        if (m_outboundManager) {
            for (const auto& existing : m_outboundManager->Handlers()) {
                if (existing->GetHandlerType() == handlerType) {
                    tag = existing->GetTag();
                    break;
                }
            }
        }
        if (tag.empty()) tag = fallbackTag;
    } else if (handlerType == "tunnel") {
        handler = "tunnel";
        tag = fallbackTag;
    } else {
        // Any other type is taken as a divert type for a tunnel. For "cn2" with fallback
        // "default_routing", the tag becomes "default_routing_to_cn2" and the element becomes
        // {"setting":{"divertType":"cn2"}}, which is the shape the tunnel creator reads.
        handler = "tunnel";
        inner.AddMember("divertType",
                        rapidjson::Value(handlerType.data(),
                                         static_cast<rapidjson::SizeType>(handlerType.size()), allocator),
                        allocator);
        tag = fallbackTag + "_to_" + handlerType;
    }
    // The inner object goes under "setting" for every handler type; it is empty except for divert
    // types.
    setting.AddMember("setting", inner, allocator);
    return EnsureOutbound(tag, handler, setting) ? tag : std::string();
}

bool BaseRoutingConfigParser::EnsureOutbound(const std::string& tag, const std::string& handler,
                                             const rapidjson::Value& setting) {
    if (!m_outboundManager) return false;
    // An existing tag counts as success whatever its handler type, so an outbound already under
    // the tag is kept in place of the one built here.
    if (m_outboundManager->GetHandler(tag)) return true;
    auto outbound = OutboundCreatorRegister::instance()->Create(handler, "", setting);
    if (!outbound) return false;
    return m_outboundManager->AddHandler(std::make_shared<WrapHandler>(handler, tag, std::move(outbound)));
}

}  // namespace dispatcher

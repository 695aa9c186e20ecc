// A link of the chain of parsers that fills a routing configuration: each
// adds its own rule records, then hands the configuration to the next. The
// parsers also create the outbounds their own rules name and add the system
// routes that address rules need.
#pragma once

#include <rapidjson/fwd.h>

#include <memory>
#include <string>

namespace hxproxy {
class RouteAdapter;
class RouteBackend;
}  // namespace hxproxy

namespace dispatcher {

class OutboundManager;
struct RoutingConfig;
struct RoutingRuleConfig;

class BaseRoutingConfigParser {
public:
    // config: the object this parser reads, copied (null for none).
    // routeBackend: where the system routes go; null for the engine's own
    // (none in this system).
    BaseRoutingConfigParser(const rapidjson::Value* config, std::shared_ptr<OutboundManager> manager,
                            std::shared_ptr<hxproxy::RouteBackend> routeBackend = nullptr);
    virtual ~BaseRoutingConfigParser();
    BaseRoutingConfigParser(const BaseRoutingConfigParser&) = delete;
    BaseRoutingConfigParser& operator=(const BaseRoutingConfigParser&) = delete;

    // This parser's step, then the next parser's.
    virtual void Parse(const std::shared_ptr<RoutingConfig>& config);

    // Returns next, so that a chain reads head->SetNext(a)->SetNext(b).
    const std::shared_ptr<BaseRoutingConfigParser>& SetNext(std::shared_ptr<BaseRoutingConfigParser> next);

    // Adds the route of a destination address of an address rule, unless the
    // rule's outbound is local, the text is a country or it is IPv6.
    void AddNonLocalIpToRouteTable(const RoutingRuleConfig& rule, const std::string& address);

protected:
    virtual void ParseOwn(const std::shared_ptr<RoutingConfig>& config) = 0;

    // Tag of an outbound serving the handler type, created when needed; empty
    // when it cannot be created.
    std::string GetOrCreateOutboundTag(const std::string& handlerType, const std::string& fallbackTag);
    // True when the manager has, or now has, an outbound under the tag.
    bool EnsureOutbound(const std::string& tag, const std::string& handler, const rapidjson::Value& setting);

    // Null when the parser reads no document.
    const rapidjson::Document* document() const { return m_document.get(); }
    const std::shared_ptr<OutboundManager>& manager() const { return m_outboundManager; }

private:
    std::shared_ptr<BaseRoutingConfigParser> m_next;
    std::unique_ptr<rapidjson::Document> m_document;
    std::shared_ptr<OutboundManager> m_outboundManager;
    std::unique_ptr<hxproxy::RouteAdapter> m_routeAdapter;
};

}  // namespace dispatcher

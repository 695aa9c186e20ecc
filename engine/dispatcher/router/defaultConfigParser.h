// Puts the three default rules after the document's: address flows, DNS and
// domain flows, each to the outbound of the handler type the configuration
// names ("defaultRoutingHandler", "defaultDnsHandler", "defaultDomainHandler").
#pragma once

#include "engine/dispatcher/router/baseRoutingConfigParser.h"

namespace dispatcher {

class DefaultConfigParser : public BaseRoutingConfigParser {
public:
    // config: the object that holds the three handler names.
    DefaultConfigParser(const rapidjson::Value& config, std::shared_ptr<OutboundManager> manager,
                        std::shared_ptr<hxproxy::RouteBackend> routeBackend = nullptr)
        : BaseRoutingConfigParser(&config, std::move(manager), std::move(routeBackend)) {}

protected:
    void ParseOwn(const std::shared_ptr<RoutingConfig>& config) override;
};

}  // namespace dispatcher

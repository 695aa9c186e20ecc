// Reads the "rules" array of a configuration's "routing" object into rule
// records, in document order; a rejected rule is logged and the others kept.
#pragma once

#include <string>
#include <vector>

#include "engine/dispatcher/router/baseRoutingConfigParser.h"

namespace routercommon {
class Domain;
}

namespace dispatcher {

class RoutingConfigParser : public BaseRoutingConfigParser {
public:
    // config: the object that holds "routing".
    RoutingConfigParser(const rapidjson::Value& config, std::shared_ptr<OutboundManager> manager,
                        std::shared_ptr<hxproxy::RouteBackend> routeBackend = nullptr)
        : BaseRoutingConfigParser(&config, std::move(manager), std::move(routeBackend)) {}

    // Null, with an error line, when the rule is rejected: an empty
    // "outboundTag", an address array on a domain rule or a bad "isGame".
    // Keys of the wrong type are ignored.
    std::shared_ptr<RoutingRuleConfig> ParseRule(const rapidjson::Value& rule);

protected:
    void ParseOwn(const std::shared_ptr<RoutingConfig>& config) override;
};

// Entries of one "domains" text: "regexp:", "domain:", "full:", "keyword:"
// and "geosite:" prefixes, else a root domain of the whole text. An empty
// value after a prefix gives none; "geosite:" copies the entries of that code
// from the shared domain-list matcher.
std::vector<routercommon::Domain> ParseDomainEntry(const std::string& text);

}  // namespace dispatcher

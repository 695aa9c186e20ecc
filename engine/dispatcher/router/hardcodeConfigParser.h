// Puts fixed rules before the document's: addresses that always go out
// locally (except DNS) and addresses that always take the tunnel.
#pragma once

#include <string>
#include <vector>

#include "engine/dispatcher/router/baseRoutingConfigParser.h"

namespace dispatcher {

class HardcodeConfigParser : public BaseRoutingConfigParser {
public:
    HardcodeConfigParser(std::shared_ptr<OutboundManager> manager, std::vector<std::string> localIps,
                         std::vector<std::string> tunnelIps,
                         std::shared_ptr<hxproxy::RouteBackend> routeBackend = nullptr);

protected:
    // Also sets g_dispatcherRouterExtraRuleCount to the number of rules added.
    void ParseOwn(const std::shared_ptr<RoutingConfig>& config) override;

private:
    std::vector<std::string> m_localIps;
    std::vector<std::string> m_tunnelIps;
};

}  // namespace dispatcher

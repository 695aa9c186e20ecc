// Head of the parser chain: adds nothing, only passes on.
#pragma once

#include "engine/dispatcher/router/baseRoutingConfigParser.h"

namespace dispatcher {

class NonConfigParser : public BaseRoutingConfigParser {
public:
    explicit NonConfigParser(std::shared_ptr<OutboundManager> manager,
                             std::shared_ptr<hxproxy::RouteBackend> routeBackend = nullptr)
        : BaseRoutingConfigParser(nullptr, std::move(manager), std::move(routeBackend)) {}

protected:
    void ParseOwn(const std::shared_ptr<RoutingConfig>&) override {}
};

}  // namespace dispatcher

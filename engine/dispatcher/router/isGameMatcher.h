// Tests whether the flow is (or is not) a game flow.
#pragma once

#include <string>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class IsGameMatcher : public Condition {
public:
    // "true" or "false"; any other text is logged and wants a non-game flow.
    explicit IsGameMatcher(const std::string& text);
    bool Apply(const RoutingContext& context) const override;

private:
    bool m_isGame = false;
};

}  // namespace dispatcher

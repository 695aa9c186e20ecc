// Tests the exclusivity of the game's acceleration node: "exclusiveAll" holds
// everywhere, "exclusiveNormal" on shared nodes, "exclusiveOnly" on exclusive
// ones.
#pragma once

#include <string>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class ExclusiveTypeMatcher : public Condition {
public:
    static constexpr uint32_t kAll = 0;
    static constexpr uint32_t kNormal = 1;
    static constexpr uint32_t kOnly = 2;

    // An unknown name is logged and taken as "exclusiveAll".
    explicit ExclusiveTypeMatcher(const std::string& text);
    bool Apply(const RoutingContext& context) const override;

private:
    uint32_t m_type = kAll;
};

}  // namespace dispatcher

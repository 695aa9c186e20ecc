/*
 * Tests the conditions in order and stops at the first one that fails. Null entries count as
 * holding, and an empty chain never matches.
 */
#include "engine/dispatcher/router/conditionChan.h"

namespace dispatcher {

bool ConditionChan::Apply(const RoutingContext& context) const {
    if (m_conditions.empty()) return false;
    for (const auto& condition : m_conditions) {
        if (condition && !condition->Apply(context)) return false;
    }
    return true;
}

}  // namespace dispatcher

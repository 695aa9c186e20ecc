// AND of a rule's conditions, tested in order until one fails.
#pragma once

#include <memory>
#include <vector>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class ConditionChan : public Condition {
public:
    // Null members are kept and skipped.
    void Add(std::shared_ptr<Condition> condition) { m_conditions.push_back(std::move(condition)); }
    size_t size() const { return m_conditions.size(); }

    // False for an empty chain.
    bool Apply(const RoutingContext& context) const override;

private:
    std::vector<std::shared_ptr<Condition>> m_conditions;
};

}  // namespace dispatcher

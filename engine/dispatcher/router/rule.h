// A routing rule: the outbound a flow takes when the rule's chain holds.
#pragma once

#include <memory>
#include <string>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class Rule : public Condition {
public:
    Rule(std::string outboundTag, std::shared_ptr<Condition> condition)
        : m_tag(std::move(outboundTag)), m_condition(std::move(condition)) {}

    const std::string& tag() const { return m_tag; }
    const std::shared_ptr<Condition>& condition() const { return m_condition; }

    // False without a condition.
    bool Apply(const RoutingContext& context) const override {
        return m_condition && m_condition->Apply(context);
    }

private:
    std::string m_tag;
    std::shared_ptr<Condition> m_condition;
};

}  // namespace dispatcher

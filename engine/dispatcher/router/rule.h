// A routing rule: the outbound a flow takes when the rule's chain holds.
#pragma once

#include <memory>
#include <string>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class Rule : public Condition {
public:
    // `domainDefault`: the document's default for flows that carry a domain.
    Rule(std::string outboundTag, std::shared_ptr<Condition> condition, bool domainDefault = false)
        : m_tag(std::move(outboundTag)), m_condition(std::move(condition)), m_domainDefault(domainDefault) {}

    const std::string& tag() const { return m_tag; }
    const std::shared_ptr<Condition>& condition() const { return m_condition; }
    bool isDomainDefault() const { return m_domainDefault; }

    // False without a condition.
    bool Apply(const RoutingContext& context) const override {
        return m_condition && m_condition->Apply(context);
    }

private:
    std::string m_tag;
    std::shared_ptr<Condition> m_condition;
    bool m_domainDefault = false;
};

}  // namespace dispatcher

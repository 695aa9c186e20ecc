// Index matcher over the plain groups: exact table, label trie, keyword list
// and a one-by-one list for the rest. Byte-exact, case-sensitive.
#pragma once

#include <memory>

#include "engine/geosite/matcherGroup.h"

namespace Router {

class FullMatcherGroup;
class DomainMatcherGroup;
class SubstrMatcherGroup;
class SimpleMatcherGroup;

class LinearIndexMatcher : public IIndexMatcher {
public:
    LinearIndexMatcher();
    ~LinearIndexMatcher() override;

    uint32_t size() const override { return m_count; }
    uint32_t add(const MatcherPtr& matcher) override;
    bool build() override { return true; }
    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;

private:
    uint32_t m_count = 0;
    std::shared_ptr<FullMatcherGroup> m_fullGroup;
    std::shared_ptr<DomainMatcherGroup> m_domainGroup;
    std::shared_ptr<SubstrMatcherGroup> m_substrGroup;
    std::shared_ptr<SimpleMatcherGroup> m_simpleGroup;
};

}  // namespace Router

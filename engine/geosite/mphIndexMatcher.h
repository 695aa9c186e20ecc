// Index matcher for large rule sets: exact and domain rules in the minimal
// perfect hash, keywords in the Aho-Corasick automaton, the rest one by one.
// Patterns are lowered and keywords compare without case.
#pragma once

#include <memory>

#include "engine/geosite/matcherGroup.h"

namespace Router {

class MphMatcherGroup;
class ACAutomatonMatcherGroup;
class SimpleMatcherGroup;

class MphIndexMatcher : public IIndexMatcher {
public:
    MphIndexMatcher();
    ~MphIndexMatcher() override;

    uint32_t size() const override { return m_count; }
    uint32_t add(const MatcherPtr& matcher) override;
    bool build() override;
    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;

private:
    uint32_t m_count = 0;
    std::shared_ptr<MphMatcherGroup> m_mphGroup;
    std::shared_ptr<ACAutomatonMatcherGroup> m_acGroup;
    std::shared_ptr<SimpleMatcherGroup> m_simpleGroup;
};

}  // namespace Router

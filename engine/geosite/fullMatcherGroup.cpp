/*
 * Maps each exact pattern to the ids added for it, in add order. match returns that list or an
 * empty one; matchAny only tests for presence.
 */
#include "engine/geosite/fullMatcherGroup.h"

namespace Router {

void FullMatcherGroup::add(const FullMatcher& matcher, uint32_t id) {
    m_patterns[matcher.patternRef()].push_back(id);
}

MatchIds FullMatcherGroup::match(std::string_view name) const {
    auto it = m_patterns.find(name);
    return it == m_patterns.end() ? MatchIds{} : it->second;
}

bool FullMatcherGroup::matchAny(std::string_view name) const {
    return m_patterns.find(name) != m_patterns.end();
}

}  // namespace Router

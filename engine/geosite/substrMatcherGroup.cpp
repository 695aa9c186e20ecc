/*
 * Holds keyword strings and their ids in two parallel vectors, one entry per add; a name matches
 * when the keyword appears anywhere in it, so "oo" matches "foo.com".
 */
#include "engine/geosite/substrMatcherGroup.h"

namespace Router {

void SubstrMatcherGroup::add(const SubstrMatcher& matcher, uint32_t id) {
    // Both vectors grow together, so index i always pairs a keyword with its own id.
    m_patterns.push_back(matcher.patternRef());
    m_ids.push_back(id);
}

MatchIds SubstrMatcherGroup::match(std::string_view name) const {
    MatchIds result;
    for (size_t i = 0; i < m_patterns.size(); ++i) {
        if (name.find(m_patterns[i]) != std::string_view::npos) {
            result.push_back(m_ids[i]);
        }
    }
    return result;
}

bool SubstrMatcherGroup::matchAny(std::string_view name) const {
    for (const std::string& pattern : m_patterns) {
        if (name.find(pattern) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace Router

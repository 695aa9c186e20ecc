/*
 * Runs each stored matcher against a name in add order: match collects the id of every hit, so an
 * id added twice appears twice, and matchAny stops at the first hit.
 */
#include "engine/geosite/simpleMatcherGroup.h"

namespace Router {

void SimpleMatcherGroup::add(const MatcherPtr& matcher, uint32_t id) {
    // Null matchers are dropped here, so neither loop has to test for null.
    if (matcher) {
        m_entries.emplace_back(matcher, id);
    }
}

MatchIds SimpleMatcherGroup::match(std::string_view name) const {
    MatchIds result;
    for (const auto& [matcher, id] : m_entries) {
        if (matcher->match(name)) {
            result.push_back(id);
        }
    }
    return result;
}

bool SimpleMatcherGroup::matchAny(std::string_view name) const {
    for (const auto& entry : m_entries) {
        if (entry.first->match(name)) {
            return true;
        }
    }
    return false;
}

}  // namespace Router

/*
 * Files each rule under an id in one of four groups chosen by its kind, and answers lookups by
 * asking each group that exists. Full, Domain and Substr matchers go to the exact, label and
 * keyword groups, and anything else goes to the one-by-one list. Groups are made on first use, so
 * a kind with no rules costs nothing at lookup.
 */
#include "engine/geosite/linearIndexMatcher.h"

#include "engine/geosite/domainMatcherGroup.h"
#include "engine/geosite/fullMatcherGroup.h"
#include "engine/geosite/simpleMatcherGroup.h"
#include "engine/geosite/substrMatcherGroup.h"

namespace Router {

namespace {

// Concatenates without removing duplicates; each id is filed in exactly one group, so the groups'
// lists never overlap.
void append(MatchIds& to, const MatchIds& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

LinearIndexMatcher::LinearIndexMatcher() = default;
LinearIndexMatcher::~LinearIndexMatcher() = default;

uint32_t LinearIndexMatcher::add(const MatcherPtr& matcher) {
    if (!matcher) {
        return 0;
    }
    // The id is taken before the kind is known, so ids stay consecutive from 1 across all groups;
    // a null matcher returns 0 without using one.
    const uint32_t id = ++m_count;
    // A matcher whose class does not fit its kind goes to the one-by-one list,
    // which only calls its own match.
    switch (matcher->type()) {
        case MatcherType::Full:
            if (auto* full = dynamic_cast<const FullMatcher*>(matcher.get())) {
                if (!m_fullGroup) {
                    m_fullGroup = std::make_shared<FullMatcherGroup>();
                }
                m_fullGroup->add(*full, id);
                return id;
            }
            break;
        case MatcherType::Domain:
            if (auto* domain = dynamic_cast<const DomainMatcher*>(matcher.get())) {
                if (!m_domainGroup) {
                    m_domainGroup = std::make_shared<DomainMatcherGroup>();
                }
                m_domainGroup->add(*domain, id);
                return id;
            }
            break;
        case MatcherType::Substr:
            if (auto* substr = dynamic_cast<const SubstrMatcher*>(matcher.get())) {
                if (!m_substrGroup) {
                    m_substrGroup = std::make_shared<SubstrMatcherGroup>();
                }
                m_substrGroup->add(*substr, id);
                return id;
            }
            break;
        default:
            break;
    }
    if (!m_simpleGroup) {
        m_simpleGroup = std::make_shared<SimpleMatcherGroup>();
    }
    m_simpleGroup->add(matcher, id);
    return id;
}

// Results come grouped: exact hits, then label-suffix hits, then keywords, then the rest, each
// group's ids in that group's own order.
MatchIds LinearIndexMatcher::match(std::string_view name) const {
    MatchIds result;
    if (m_fullGroup) {
        append(result, m_fullGroup->match(name));
    }
    if (m_domainGroup) {
        append(result, m_domainGroup->match(name));
    }
    if (m_substrGroup) {
        append(result, m_substrGroup->match(name));
    }
    if (m_simpleGroup) {
        append(result, m_simpleGroup->match(name));
    }
    return result;
}

bool LinearIndexMatcher::matchAny(std::string_view name) const {
    return (m_fullGroup && m_fullGroup->matchAny(name)) || (m_domainGroup && m_domainGroup->matchAny(name)) ||
           (m_substrGroup && m_substrGroup->matchAny(name)) ||
           (m_simpleGroup && m_simpleGroup->matchAny(name));
}

}  // namespace Router

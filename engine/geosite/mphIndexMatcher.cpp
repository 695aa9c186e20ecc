/*
 * Splits rules by kind across three groups and merges their answers: a minimal-perfect-hash group
 * for exact and domain rules, an Aho-Corasick group for keywords, and a one-by-one list for
 * everything else. Ids come from one counter starting at 1. The two hashed groups must be built
 * after the last add before lookups see their rules.
 */
#include "engine/geosite/mphIndexMatcher.h"

#include "engine/geosite/acAutomatonMatcherGroup.h"
#include "engine/geosite/mphMatcherGroup.h"
#include "engine/geosite/simpleMatcherGroup.h"

namespace Router {

namespace {

void appendIds(MatchIds& to, const MatchIds& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

MphIndexMatcher::MphIndexMatcher() = default;
MphIndexMatcher::~MphIndexMatcher() = default;

uint32_t MphIndexMatcher::add(const MatcherPtr& matcher) {
    if (!matcher) {
        return 0;
    }
    // Counted before dispatch, so ids are consecutive across all three groups.
    const uint32_t id = ++m_count;
    switch (matcher->type()) {
        case MatcherType::Full:
            if (auto* full = dynamic_cast<const FullMatcher*>(matcher.get())) {
                if (!m_mphGroup) {
                    m_mphGroup = std::make_shared<MphMatcherGroup>();
                }
                // Full and Domain rules share one group, so a Full and a Domain rule on the same
                // text end up under one key.
                m_mphGroup->addFullMatcher(*full, id);
                return id;
            }
            break;
        case MatcherType::Domain:
            if (auto* domain = dynamic_cast<const DomainMatcher*>(matcher.get())) {
                if (!m_mphGroup) {
                    m_mphGroup = std::make_shared<MphMatcherGroup>();
                }
                m_mphGroup->addDomainMatcher(*domain, id);
                return id;
            }
            break;
        case MatcherType::Substr:
            if (auto* substr = dynamic_cast<const SubstrMatcher*>(matcher.get())) {
                if (!m_acGroup) {
                    m_acGroup = std::make_shared<ACAutomatonMatcherGroup>();
                }
                m_acGroup->addSubstrMatcher(*substr, id);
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

// The one-by-one list has no tables, so only the two hashed groups are built; the result is true
// regardless.
bool MphIndexMatcher::build() {
    if (m_mphGroup) {
        m_mphGroup->build();
    }
    if (m_acGroup) {
        m_acGroup->build();
    }
    return true;
}

// Ids arrive hash group first, then keywords, then the one-by-one list.
MatchIds MphIndexMatcher::match(std::string_view name) const {
    MatchIds result;
    if (m_mphGroup) {
        appendIds(result, m_mphGroup->match(name));
    }
    if (m_acGroup) {
        appendIds(result, m_acGroup->match(name));
    }
    if (m_simpleGroup) {
        appendIds(result, m_simpleGroup->match(name));
    }
    return result;
}

bool MphIndexMatcher::matchAny(std::string_view name) const {
    return (m_mphGroup && m_mphGroup->matchAny(name)) || (m_acGroup && m_acGroup->matchAny(name)) ||
           (m_simpleGroup && m_simpleGroup->matchAny(name));
}

}  // namespace Router

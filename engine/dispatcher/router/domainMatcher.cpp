/*
 * Each entry's kind is mapped to a matcher type, made into a matcher by makeMatcher and added to
 * one shared index, which is built once after every entry is in. The delegating constructor only
 * picks the index type. Apply asks the index whether any matcher holds for the context's domain,
 * unless the context's ignore mask skips domains. Entries with an unknown kind, or whose matcher
 * cannot be made, are dropped without a log, so size can be below the entry count.
 */
#include "engine/dispatcher/router/domainMatcher.h"

#include "engine/dispatcher/routingContext.h"
#include "engine/geosite/linearIndexMatcher.h"
#include "engine/geosite/matcherFactory.h"
#include "engine/geosite/mphIndexMatcher.h"
#include "proto/geosite.pb.h"

namespace dispatcher {

namespace {

// Plain becomes a substring matcher and RootDomain a domain matcher; any other kind returns false
// and leaves type unset, so add returns before reading it.
bool kindOf(int32_t kind, Router::MatcherType& type) {
    switch (kind) {
        case routercommon::Domain_Type_Plain:
            type = Router::MatcherType::Substr;
            return true;
        case routercommon::Domain_Type_Regex:
            type = Router::MatcherType::Regex;
            return true;
        case routercommon::Domain_Type_RootDomain:
            type = Router::MatcherType::Domain;
            return true;
        case routercommon::Domain_Type_Full:
            type = Router::MatcherType::Full;
            return true;
        default:
            return false;
    }
}

}  // namespace

DomainMatcher::DomainMatcher(const std::string& indexKind) {
    if (indexKind == "mph" || indexKind == "hybrid")
        m_index = std::make_shared<Router::MphIndexMatcher>();
    else
        m_index = std::make_shared<Router::LinearIndexMatcher>();
}

DomainMatcher::DomainMatcher(const std::string& indexKind, const std::vector<routercommon::Domain>& entries)
    : DomainMatcher(indexKind) {
    // build runs once, after the last add, even when no entry produced a matcher.
    for (const auto& entry : entries) add(entry.type(), entry.value());
    m_index->build();
}

DomainMatcher::DomainMatcher(const std::string& indexKind,
                             const std::vector<const routercommon::Domain*>& entries)
    : DomainMatcher(indexKind) {
    for (const auto* entry : entries) {
        // Null pointers in the list are skipped rather than dereferenced.
        if (entry) add(entry->type(), entry->value());
    }
    m_index->build();
}

DomainMatcher::~DomainMatcher() = default;

void DomainMatcher::add(int32_t kind, const std::string& value) {
    Router::MatcherType type;
    if (!kindOf(kind, type)) return;
    // makeMatcher lower-cases root domains and refuses bad ones and
    // expressions that do not compile.
    if (Router::MatcherPtr matcher = Router::makeMatcher(type, value)) m_index->add(matcher);
}

uint32_t DomainMatcher::size() const {
    return m_index->size();
}

bool DomainMatcher::Apply(const RoutingContext& context) const {
    if (context.ignoreMask & kIgnoreDomain) return true;
    return m_index->matchAny(context.domain);
}

}  // namespace dispatcher

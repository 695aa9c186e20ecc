// Interfaces that combine many domain matchers: a group filed by id, and an
// index matcher that numbers its matchers and spreads them over groups.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/geosite/matcher.h"

namespace Router {

using MatchIds = std::vector<uint32_t>;

// Threads: a group or index matcher is filled and built by one thread (the
// one that loads the rule lists); adding or building while another thread
// looks up is a race. After build it is never written again, so match and
// matchAny may run from any number of threads at once without a lock.
class IMatcherGroup {
public:
    virtual ~IMatcherGroup() = default;
    // Ids of every rule that fits `name` (borrowed), in no promised order;
    // empty for none.
    virtual MatchIds match(std::string_view name) const = 0;
    // Whether any rule fits; may stop at the first.
    virtual bool matchAny(std::string_view name) const = 0;
};

// Calling order: every add, then one build, then any number of lookups.
// A lookup before build finds nothing or only part of the rules.
class IIndexMatcher {
public:
    virtual ~IIndexMatcher() = default;
    // Rules added so far.
    virtual uint32_t size() const = 0;
    // Files `matcher` (shared) and answers its id, counted from 1; 0 for a
    // null matcher.
    virtual uint32_t add(const MatcherPtr& matcher) = 0;
    // Builds the lookup tables; true when they are ready.
    virtual bool build() = 0;
    virtual MatchIds match(std::string_view name) const = 0;
    virtual bool matchAny(std::string_view name) const = 0;
};

}  // namespace Router

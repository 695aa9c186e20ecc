// Interfaces that combine many domain matchers: a group filed by id, and an
// index matcher that numbers its matchers and spreads them over groups.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/geosite/matcher.h"

namespace Router {

using MatchIds = std::vector<uint32_t>;

class IMatcherGroup {
public:
    virtual ~IMatcherGroup() = default;
    virtual MatchIds match(std::string_view name) const = 0;
    virtual bool matchAny(std::string_view name) const = 0;
};

// Calling order: every add, then one build, then any number of lookups.
class IIndexMatcher {
public:
    virtual ~IIndexMatcher() = default;
    virtual uint32_t size() const = 0;
    virtual uint32_t add(const MatcherPtr& matcher) = 0;
    virtual bool build() = 0;
    virtual MatchIds match(std::string_view name) const = 0;
    virtual bool matchAny(std::string_view name) const = 0;
};

}  // namespace Router

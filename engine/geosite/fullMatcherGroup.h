// Exact-name rules in one hash table: one probe per lookup.
#pragma once

#include <string>
#include <unordered_map>

#include "engine/geosite/matcherGroup.h"

namespace Router {

class FullMatcherGroup : public IMatcherGroup {
public:
    void add(const FullMatcher& matcher, uint32_t id);
    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;

private:
    // Together with equal_to<> on the map, lets find take a string_view without building a
    // std::string; it must hash a view exactly as the stored keys are hashed.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // A repeated pattern shares one entry, and its ids accumulate in add order.
    std::unordered_map<std::string, MatchIds, Hash, std::equal_to<>> m_patterns;
};

}  // namespace Router

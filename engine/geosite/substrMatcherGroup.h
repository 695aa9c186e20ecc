// Keyword rules tried one by one against the name.
#pragma once

#include <string>
#include <vector>

#include "engine/geosite/matcherGroup.h"

namespace Router {

class SubstrMatcherGroup : public IMatcherGroup {
public:
    void add(const SubstrMatcher& matcher, uint32_t id);
    // Ids in keyword (add) order, each once.
    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;

private:
    std::vector<std::string> m_patterns;
    std::vector<uint32_t> m_ids;
};

}  // namespace Router

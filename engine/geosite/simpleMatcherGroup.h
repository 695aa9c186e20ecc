// Any matcher kind, tried one by one in add order (regular expressions).
#pragma once

#include <utility>
#include <vector>

#include "engine/geosite/matcherGroup.h"

namespace Router {

class SimpleMatcherGroup : public IMatcherGroup {
public:
    void add(const MatcherPtr& matcher, uint32_t id);
    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;

private:
    std::vector<std::pair<MatcherPtr, uint32_t>> m_entries;
};

}  // namespace Router

// Domain rules in a trie of labels, read from the right: one hash probe per
// label of the name.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "engine/geosite/matcherGroup.h"

namespace Router {

struct DomainNode {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    MatchIds ids;
    std::unordered_map<std::string, std::unique_ptr<DomainNode>, Hash, std::equal_to<>> children;
};

class DomainMatcherGroup : public IMatcherGroup {
public:
    DomainMatcherGroup();
    ~DomainMatcherGroup() override;

    void add(const DomainMatcher& matcher, uint32_t id);
    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;

private:
    std::unique_ptr<DomainNode> m_root;
};

}  // namespace Router

// Aho-Corasick automaton over reversed patterns: keywords anywhere in the
// name, and exact and domain rules anchored at its end, in one pass over the
// name's bytes. Letters compare without case; bytes outside [a-z0-9.-]
// all share one character class.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/geosite/matcherGroup.h"

namespace Router {

constexpr size_t kCharClassCount = 39;

// Byte -> character class of the automaton (see acAutomatonMatcherGroup.cpp).
extern const std::array<uint8_t, 256> charClass;

struct ACNode {
    std::array<uint32_t, kCharClassCount> next{};
    std::array<uint8_t, kCharClassCount> edge{};
    uint32_t outputLink = 0;
    uint32_t recordIndex = 0;
};

struct ACRecord {
    // Indexed by MatcherType: Full, Domain, Substr.
    std::array<MatchIds, 3> ids;
};

class ACAutomatonMatcherGroup : public IMatcherGroup {
public:
    ACAutomatonMatcherGroup();

    void addFullMatcher(const FullMatcher& matcher, uint32_t id);
    void addDomainMatcher(const DomainMatcher& matcher, uint32_t id);
    void addSubstrMatcher(const SubstrMatcher& matcher, uint32_t id);
    bool build();

    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;

    size_t nodeCount() const { return m_nodes.size(); }
    size_t memoryBytes() const;

private:
    uint32_t addPattern(uint32_t start, std::string_view text, MatcherType kind, uint32_t id);
    const ACRecord* recordOf(uint32_t node) const;
    bool hasKeywords(uint32_t node) const;

    std::vector<ACNode> m_nodes;
    std::vector<ACRecord> m_records;
};

}  // namespace Router

// Exact and domain rules of a large rule set in a two-level minimal perfect
// hash: one probe per '.' of the name plus one for the whole name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/geosite/matcherGroup.h"

namespace Router {

// Hash of text read from its last byte to its first, bytes taken as signed,
// so a name's tails are hashed in one backward pass.
uint32_t rollingHash(uint32_t seed, std::string_view text);
// MurmurHash3, 32-bit x86 form.
uint32_t murmurHash(uint32_t seed, std::string_view text);

class MphMatcherGroup : public IMatcherGroup {
public:
    MphMatcherGroup();
    MphMatcherGroup(const MphMatcherGroup&) = delete;
    MphMatcherGroup& operator=(const MphMatcherGroup&) = delete;

    void addFullMatcher(const FullMatcher& matcher, uint32_t id);
    void addDomainMatcher(const DomainMatcher& matcher, uint32_t id);
    bool build();

    MatchIds match(std::string_view name) const override;
    bool matchAny(std::string_view name) const override;
    // Rule index of the key equal to text, 0 when there is none.
    uint32_t lookup(uint32_t hash, std::string_view text) const;

    size_t level0Size() const { return m_level0.size(); }
    size_t level1Size() const { return m_level1.size(); }
    size_t keyCount() const { return m_rules.size() - 1; }
    size_t memoryBytes() const;

private:
    struct MphRule {
        uint32_t hash = 0;
        MatchIds fullIds;
        MatchIds domainIds;
    };

    void addPattern(const std::string& key, uint32_t id, MatcherType kind);
    bool placeBucket(const std::vector<uint32_t>& bucket, std::vector<uint8_t>& occupied, uint32_t& seedOut);

    std::vector<std::string> m_rules;
    std::vector<MatchIds> m_values;
    // Leading Full ids of each values list; tails skip them.
    std::vector<uint32_t> m_fullCounts;
    std::vector<uint32_t> m_level0;
    uint32_t m_level0Mask = 0;
    std::vector<uint32_t> m_level1;
    uint32_t m_level1Mask = 0;
    // Key text -> rule, between the first add and build. The table holds rule
    // indices and hashes the texts in m_rules, so each key is stored once.
    struct KeyHash {
        using is_transparent = void;
        const std::vector<std::string>* rules;
        size_t operator()(uint32_t index) const { return (*this)((*rules)[index]); }
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    struct KeyEqual {
        using is_transparent = void;
        const std::vector<std::string>* rules;
        std::string_view text(uint32_t index) const { return (*rules)[index]; }
        std::string_view text(std::string_view key) const { return key; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return text(a) == text(b);
        }
    };
    std::unordered_set<uint32_t, KeyHash, KeyEqual> m_ruleMap;
    std::vector<MphRule> m_pendingRules;
    bool m_built = false;
    // Keys of buckets that found no seed within the search budget; empty in
    // practice, it keeps crafted lists from stalling the build.
    std::unordered_map<std::string_view, uint32_t> m_overflow;
};

}  // namespace Router

/*
 * Indexes exact and domain-suffix keys in a two-level minimal perfect hash, built once after all
 * adds. Adds collect unique keys in m_rules together with their Full and Domain ids. Build buckets
 * the keys by rolling hash and searches, for each bucket, a murmur seed that sends its keys to
 * free level-1 slots. A lookup hashes the name backwards once, probes each dotted tail and the
 * whole name, and compares the stored key to reject misses.
 */
#include "engine/geosite/mphMatcherGroup.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace Router {

namespace {

// Multiplier shared by rollingHash and the probe loops in match and matchAny, so a tail's running
// hash equals its key's stored hash.
constexpr uint32_t kPrime = 16777619u;
// Buckets average two to four keys; one far larger is a crafted collision
// and would make the seed search explode.
constexpr size_t kMaxBucketKeys = 64;

// An input of 10 gives 16, and 0 or 1 gives 1, so size - 1 works as a mask.
uint32_t nextPowerOfTwo(size_t n) {
    uint32_t size = 1;
    while (size < n) {
        size <<= 1;
    }
    return size;
}

// Bytes at or above 0x80 add as negative values; keys and names are converted alike, so their
// hashes still agree.
inline uint32_t signedByte(char c) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

inline uint32_t rotl32(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

std::string lowered(const std::string& text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

}  // namespace

uint32_t rollingHash(uint32_t seed, std::string_view text) {
    uint32_t h = seed;
    // Reading from the end lets match hash every tail of a name in one backward pass.
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        h = h * kPrime + signedByte(*it);
    }
    return h;
}

uint32_t murmurHash(uint32_t seed, std::string_view text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const size_t len = text.size();
    const size_t blocks = len / 4;
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    uint32_t h = seed;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k;
        std::memcpy(&k, data + i * 4, sizeof(k));
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const uint8_t* tail = data + blocks * 4;
    uint32_t k = 0;
    switch (len & 3) {
        case 3:
            k ^= static_cast<uint32_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= static_cast<uint32_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }
    h ^= static_cast<uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// Slot 0 of the per-key arrays is a placeholder so that 0 can mean no rule; the key set reads its
// texts through a pointer to m_rules.
MphMatcherGroup::MphMatcherGroup()
    : m_rules(1), m_values(1), m_ruleMap(0, KeyHash{&m_rules}, KeyEqual{&m_rules}), m_pendingRules(1) {}

void MphMatcherGroup::addPattern(const std::string& key, uint32_t id, MatcherType kind) {
    // The rule records are gone after build; a late add cannot be filed.
    if (m_built) {
        return;
    }
    auto it = m_ruleMap.find(std::string_view(key));
    uint32_t index = 0;
    if (it == m_ruleMap.end()) {
        index = static_cast<uint32_t>(m_rules.size());
        m_rules.push_back(key);
        m_values.emplace_back();
        m_pendingRules.push_back(MphRule{rollingHash(0, key), {}, {}});
        m_ruleMap.insert(index);
    } else {
        index = *it;
    }
    MphRule& rule = m_pendingRules[index];
    (kind == MatcherType::Full ? rule.fullIds : rule.domainIds).push_back(id);
}

void MphMatcherGroup::addFullMatcher(const FullMatcher& matcher, uint32_t id) {
    addPattern(lowered(matcher.patternRef()), id, MatcherType::Full);
}

void MphMatcherGroup::addDomainMatcher(const DomainMatcher& matcher, uint32_t id) {
    const std::string key = lowered(matcher.patternRef());
    addPattern(key, id, MatcherType::Domain);
    // The bare key matches a name equal to the pattern. The dotted key matches the tails that
    // match probes, which keep their dot: "x.a.com" finds ".a.com".
    addPattern("." + key, id, MatcherType::Domain);
}

bool MphMatcherGroup::placeBucket(const std::vector<uint32_t>& bucket, std::vector<uint8_t>& occupied,
                                  uint32_t& seedOut) {
    if (bucket.size() > kMaxBucketKeys) {
        return false;
    }
    // Generous enough that an honest table, even one filled to its last
    // slot, practically never runs out; bounded so a crafted one cannot spin.
    const uint64_t maxSeeds = 4ull * m_level1.size() + 4096;
    std::vector<uint32_t> taken;
    taken.reserve(bucket.size());
    // A clash with an earlier bucket or a sibling key undoes this seed's slots and tries the next
    // seed.
    for (uint64_t seed = 0; seed < maxSeeds; ++seed) {
        bool placed = true;
        for (uint32_t index : bucket) {
            const uint32_t slot = murmurHash(static_cast<uint32_t>(seed), m_rules[index]) & m_level1Mask;
            if (occupied[slot]) {
                placed = false;
                break;
            }
            occupied[slot] = 1;
            m_level1[slot] = index;
            taken.push_back(slot);
        }
        if (placed) {
            seedOut = static_cast<uint32_t>(seed);
            return true;
        }
        for (uint32_t slot : taken) {
            occupied[slot] = 0;
            m_level1[slot] = 0;
        }
        taken.clear();
    }
    return false;
}

bool MphMatcherGroup::build() {
    if (m_built) {
        return true;
    }
    m_built = true;
    const size_t n = m_rules.size() - 1;
    // About one bucket per four keys and one slot per key, each rounded up to a power of two: 10
    // keys give 2 buckets and 16 slots.
    m_level0.assign(nextPowerOfTwo(std::max<size_t>(1, n / 4)), 0);
    m_level0Mask = static_cast<uint32_t>(m_level0.size() - 1);
    m_level1.assign(nextPowerOfTwo(std::max<size_t>(1, n)), 0);
    m_level1Mask = static_cast<uint32_t>(m_level1.size() - 1);

    std::vector<std::vector<uint32_t>> buckets(m_level0.size());
    m_fullCounts.assign(m_rules.size(), 0);
    for (uint32_t i = 1; i < m_rules.size(); ++i) {
        MphRule& rule = m_pendingRules[i];
        buckets[rule.hash & m_level0Mask].push_back(i);
        MatchIds& ids = m_values[i];
        // Full ids lead each values list, and their count is kept so tail probes can skip them.
        m_fullCounts[i] = static_cast<uint32_t>(rule.fullIds.size());
        ids = std::move(rule.fullIds);
        ids.insert(ids.end(), rule.domainIds.begin(), rule.domainIds.end());
    }
    // Frees the add-time tables; later adds are dropped because m_built is already set.
    decltype(m_ruleMap)(0, KeyHash{&m_rules}, KeyEqual{&m_rules}).swap(m_ruleMap);
    std::vector<MphRule>().swap(m_pendingRules);

    std::vector<uint32_t> order(buckets.size());
    std::iota(order.begin(), order.end(), 0u);
    // Largest buckets go first, while level 1 is emptiest; after sorting, the first empty bucket
    // ends the loop.
    std::stable_sort(order.begin(), order.end(),
                     [&buckets](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<uint8_t> occupied(m_level1.size(), 0);
    for (uint32_t b : order) {
        const std::vector<uint32_t>& bucket = buckets[b];
        if (bucket.empty()) {
            break;
        }
        uint32_t seed = 0;
        if (placeBucket(bucket, occupied, seed)) {
            m_level0[b] = seed;
        } else {
            // The overflow views point into m_rules, which stays unchanged after build.
            for (uint32_t index : bucket) {
                m_overflow.emplace(m_rules[index], index);
            }
        }
    }
    return true;
}

uint32_t MphMatcherGroup::lookup(uint32_t hash, std::string_view text) const {
    if (m_level0.empty()) {
        return 0;
    }
    // A text that is not a key still lands on some slot, so the stored key is compared before
    // answering.
    const uint32_t seed = m_level0[hash & m_level0Mask];
    const uint32_t index = m_level1[murmurHash(seed, text) & m_level1Mask];
    if (m_rules[index] == text) {
        return index;
    }
    if (!m_overflow.empty()) {
        auto it = m_overflow.find(text);
        if (it != m_overflow.end()) {
            return it->second;
        }
    }
    return 0;
}

MatchIds MphMatcherGroup::match(std::string_view name) const {
    // Tails are probed for domain rules only: an exact rule whose pattern
    // starts with '.' must not match a longer name.
    struct Kept {
        uint32_t index;
        bool whole;
    };
    std::vector<Kept> kept;
    uint32_t h = 0;
    // After each step, h is the rolling hash of name.substr(i), so each probe reuses it.
    for (size_t i = name.size(); i-- > 0;) {
        h = h * kPrime + signedByte(name[i]);
        if (name[i] == '.' && i != 0) {
            if (const uint32_t index = lookup(h, name.substr(i)); index != 0) {
                kept.push_back({index, false});
            }
        }
    }
    if (const uint32_t index = lookup(h, name); index != 0) {
        kept.push_back({index, true});
    }
    MatchIds result;
    // Reversed, the whole name comes first, then longer tails before shorter: for "x.a.com", its
    // own ids, then ".a.com", then ".com".
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const MatchIds& ids = m_values[it->index];
        // A tail skips its key's Full ids; the whole name keeps both kinds.
        result.insert(result.end(), ids.begin() + (it->whole ? 0 : m_fullCounts[it->index]), ids.end());
    }
    return result;
}

bool MphMatcherGroup::matchAny(std::string_view name) const {
    uint32_t h = 0;
    for (size_t i = name.size(); i-- > 0;) {
        h = h * kPrime + signedByte(name[i]);
        if (name[i] == '.' && i != 0) {
            const uint32_t index = lookup(h, name.substr(i));
            // A tail hit counts only when its key has Domain ids; the whole name counts on any id.
            if (index != 0 && m_values[index].size() > m_fullCounts[index]) {
                return true;
            }
        }
    }
    return lookup(h, name) != 0;
}

// Approximate: arrays are counted by capacity, and string buffers above 15 characters as separate
// allocations; the hash tables are not counted.
size_t MphMatcherGroup::memoryBytes() const {
    size_t bytes = m_rules.capacity() * sizeof(std::string) + m_values.capacity() * sizeof(MatchIds) +
                   (m_level0.capacity() + m_level1.capacity() + m_fullCounts.capacity()) * sizeof(uint32_t);
    for (size_t i = 0; i < m_rules.size(); ++i) {
        if (m_rules[i].capacity() > 15) {
            bytes += m_rules[i].capacity() + 1;
        }
        bytes += m_values[i].capacity() * sizeof(uint32_t);
    }
    return bytes;
}

}  // namespace Router

/*
 * Builds one Aho-Corasick automaton over reversed patterns, so a single right-to-left walk of a
 * name finds keyword, exact and domain rules. The add methods grow a trie in m_nodes, marking its
 * real edges, and hang per-kind id lists on records in m_records. build then adds failure
 * transitions and keyword output links, so every pattern must be added before build. The match
 * methods walk the completed transitions while tracking whether they are still on real edges from
 * the root, which exact and domain rules require.
 */
#include "engine/geosite/acAutomatonMatcherGroup.h"

#include <deque>
#include <unordered_set>

namespace Router {

namespace {

// Folds letters to classes 1 to 26 regardless of case, maps '-' to 27, '.' to 28 and digits to 29
// through 38; every other byte stays class 0, so for example '_' and '*' follow the same edge.
constexpr std::array<uint8_t, 256> makeCharClass() {
    std::array<uint8_t, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] = static_cast<uint8_t>(c - 'a' + 1);
        table[c - 'a' + 'A'] = static_cast<uint8_t>(c - 'a' + 1);
    }
    table['-'] = 27;
    table['.'] = 28;
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = static_cast<uint8_t>(c - '0' + 29);
    }
    return table;
}

constexpr size_t kFull = static_cast<size_t>(MatcherType::Full);
constexpr size_t kDomain = static_cast<size_t>(MatcherType::Domain);
constexpr size_t kSubstr = static_cast<size_t>(MatcherType::Substr);

inline uint8_t classOf(char c) {
    return charClass[static_cast<unsigned char>(c)];
}

// A keyword that occurs twice, or a domain rule reached through both of its
// keys, must still be reported once.
void removeDuplicates(MatchIds& ids) {
    // Keeps each id's first occurrence, so the order built by match survives; for example {4, 7,
    // 4} becomes {4, 7}.
    std::unordered_set<uint32_t> seen;
    size_t out = 0;
    for (uint32_t id : ids) {
        if (seen.insert(id).second) {
            ids[out++] = id;
        }
    }
    ids.resize(out);
}

}  // namespace

const std::array<uint8_t, 256> charClass = makeCharClass();

// Node 0 is the root, and record 0 is reserved so that a recordIndex of 0 means the node carries
// no ids.
ACAutomatonMatcherGroup::ACAutomatonMatcherGroup() : m_nodes(1), m_records(1) {}

// Walks the text backwards from `start`, creating missing children and marking each with edge 1,
// then appends `id` to the end node's list for `kind`, creating its record on first use; returns
// that end node.
uint32_t ACAutomatonMatcherGroup::addPattern(uint32_t start, std::string_view text, MatcherType kind,
                                             uint32_t id) {
    uint32_t node = start;
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        const uint8_t c = classOf(*it);
        if (m_nodes[node].next[c] == 0) {
            const auto child = static_cast<uint32_t>(m_nodes.size());
            m_nodes.emplace_back();
            m_nodes[node].next[c] = child;
            m_nodes[node].edge[c] = 1;
        }
        node = m_nodes[node].next[c];
    }
    if (m_nodes[node].recordIndex == 0) {
        m_nodes[node].recordIndex = static_cast<uint32_t>(m_records.size());
        m_records.emplace_back();
    }
    m_records[m_nodes[node].recordIndex].ids[static_cast<size_t>(kind)].push_back(id);
    return node;
}

void ACAutomatonMatcherGroup::addFullMatcher(const FullMatcher& matcher, uint32_t id) {
    addPattern(0, matcher.patternRef(), MatcherType::Full, id);
}

// Registers the pattern at its own node and again one '.' further on. "a.com" then matches the
// name "a.com" through the end-of-name check, and "x.a.com" when the walk crosses that dot still
// anchored; "ba.com" fails because 'b' leaves the real edges.
void ACAutomatonMatcherGroup::addDomainMatcher(const DomainMatcher& matcher, uint32_t id) {
    const uint32_t node = addPattern(0, matcher.patternRef(), MatcherType::Domain, id);
    addPattern(node, ".", MatcherType::Domain, id);
}

void ACAutomatonMatcherGroup::addSubstrMatcher(const SubstrMatcher& matcher, uint32_t id) {
    addPattern(0, matcher.patternRef(), MatcherType::Substr, id);
}

const ACRecord* ACAutomatonMatcherGroup::recordOf(uint32_t node) const {
    const uint32_t index = m_nodes[node].recordIndex;
    return index == 0 ? nullptr : &m_records[index];
}

bool ACAutomatonMatcherGroup::hasKeywords(uint32_t node) const {
    const ACRecord* record = recordOf(node);
    return record != nullptr && !record->ids[kSubstr].empty();
}

// Breadth-first, so each node's failure target is shallower and already complete when it is read.
// Missing transitions are filled from the failure target with edge 0, turning next into a full
// goto table; the root's missing transitions stay 0 and lead back to the root. Always returns
// true.
bool ACAutomatonMatcherGroup::build() {
    std::vector<uint32_t> failure(m_nodes.size(), 0);
    std::deque<uint32_t> queue;
    for (size_t c = 0; c < kCharClassCount; ++c) {
        if (m_nodes[0].next[c] != 0) {
            queue.push_back(m_nodes[0].next[c]);
        }
    }
    while (!queue.empty()) {
        const uint32_t u = queue.front();
        queue.pop_front();
        const uint32_t f = failure[u];
        for (size_t c = 0; c < kCharClassCount; ++c) {
            const uint32_t v = m_nodes[u].next[c];
            const uint32_t t = m_nodes[f].next[c];
            if (v != 0) {
                queue.push_back(v);
                failure[v] = t;
                // Points to the nearest proper suffix node that holds keywords, skipping suffixes
                // without them; 0 ends the chain.
                m_nodes[v].outputLink = hasKeywords(t) && t != 0 ? t : m_nodes[t].outputLink;
            } else {
                m_nodes[u].next[c] = t;
                m_nodes[u].edge[c] = 0;
            }
        }
    }
    return true;
}

bool ACAutomatonMatcherGroup::matchAny(std::string_view name) const {
    // The root's keywords are empty ones, which occur in every name; the walk
    // below never reports the root through an output link.
    if (hasKeywords(0)) {
        return true;
    }
    if (name.empty()) {
        return recordOf(0) != nullptr;
    }
    uint32_t node = 0;
    // Stays true only while every step follows a real trie edge from the root, that is, while the
    // tail of the name read so far is itself a pattern path; one filled transition clears it for
    // good.
    bool anchored = true;
    for (auto it = name.rbegin(); it != name.rend(); ++it) {
        const uint8_t c = classOf(*it);
        anchored = anchored && m_nodes[node].edge[c] == 1;
        node = m_nodes[node].next[c];
        if (m_nodes[node].outputLink != 0) {
            return true;
        }
        const ACRecord* record = recordOf(node);
        if (record != nullptr) {
            if (!record->ids[kSubstr].empty()) {
                return true;
            }
            if (anchored && *it == '.' && !record->ids[kDomain].empty()) {
                return true;
            }
        }
    }
    // At the end of the name, a record on an anchored node means an exact or domain pattern equals
    // the whole name.
    return anchored && recordOf(node) != nullptr;
}

MatchIds ACAutomatonMatcherGroup::match(std::string_view name) const {
    std::vector<const MatchIds*> anchoredLists;
    std::vector<const MatchIds*> keywordLists;
    if (hasKeywords(0)) {
        keywordLists.push_back(&m_records[m_nodes[0].recordIndex].ids[kSubstr]);
    }
    uint32_t node = 0;
    bool anchored = true;
    for (auto it = name.rbegin(); it != name.rend(); ++it) {
        const uint8_t c = classOf(*it);
        anchored = anchored && m_nodes[node].edge[c] == 1;
        node = m_nodes[node].next[c];
        for (uint32_t out = m_nodes[node].outputLink; out != 0; out = m_nodes[out].outputLink) {
            keywordLists.push_back(&m_records[m_nodes[out].recordIndex].ids[kSubstr]);
        }
        // The root is skipped here because its keywords were taken once before the walk; output
        // links never point at it.
        const ACRecord* record = node == 0 ? nullptr : recordOf(node);
        if (record != nullptr) {
            if (!record->ids[kSubstr].empty()) {
                keywordLists.push_back(&record->ids[kSubstr]);
            }
            if (anchored && *it == '.' && !record->ids[kDomain].empty()) {
                anchoredLists.push_back(&record->ids[kDomain]);
            }
        }
    }
    const ACRecord* last = recordOf(node);
    if (anchored && last != nullptr) {
        if (!last->ids[kDomain].empty()) {
            anchoredLists.push_back(&last->ids[kDomain]);
        }
        if (!last->ids[kFull].empty()) {
            anchoredLists.push_back(&last->ids[kFull]);
        }
    }
    MatchIds result;
    // Anchored lists are taken last-found first: exact ids for the whole name, then its domain
    // ids, then those of ever shorter parent domains. Keyword lists likewise come latest-ending
    // first.
    for (auto it = anchoredLists.rbegin(); it != anchoredLists.rend(); ++it) {
        result.insert(result.end(), (*it)->begin(), (*it)->end());
    }
    for (auto it = keywordLists.rbegin(); it != keywordLists.rend(); ++it) {
        result.insert(result.end(), (*it)->begin(), (*it)->end());
    }
    // A single list needs no pass; with several, a keyword found twice or a domain reached through
    // both of its nodes would repeat.
    if (anchoredLists.size() + keywordLists.size() > 1) {
        removeDuplicates(result);
    }
    return result;
}

size_t ACAutomatonMatcherGroup::memoryBytes() const {
    // Counts reserved capacity, not size, of the node and record arrays and of every id list.
    size_t bytes = m_nodes.capacity() * sizeof(ACNode) + m_records.capacity() * sizeof(ACRecord);
    for (const ACRecord& record : m_records) {
        for (const MatchIds& ids : record.ids) {
            bytes += ids.capacity() * sizeof(uint32_t);
        }
    }
    return bytes;
}

}  // namespace Router

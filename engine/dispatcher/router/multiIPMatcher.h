// Tests the destination or source address of a flow against a rule's list of
// IPv4 and IPv6 addresses and networks and GeoIP country codes ("geoip:CN",
// "geoip:!CN" for every country but CN). Answers from its own addresses and
// networks first; an address decided by a country is remembered, so the
// GeoIP database is asked once per address and a database change does not
// turn a decision around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class MultiIPMatcher : public Condition {
public:
    // Learned addresses per set; a full set is emptied and refilled, so an
    // address scan cannot grow a rule without bound.
    static constexpr size_t kLearnedCap = 64 * 1024;

    // Throws the address parsers' errors (messages beginning
    // "ipv4_exception: " or "ipv6_exception: ", route_error, the number
    // error) for an entry that is not an address, a network or a country.
    MultiIPMatcher(const std::vector<std::string>& entries, Direction direction,
                   size_t learnedCap = kLearnedCap);
    ~MultiIPMatcher() override;

    bool Apply(const RoutingContext& context) const override;

    struct LearnedSizes {
        size_t v4Hosts = 0;
        size_t v4Misses = 0;
        size_t v6Hosts = 0;
        size_t v6Misses = 0;
    };
    LearnedSizes learnedSizes() const;
    size_t v4NetCount() const { return m_v4Nets.size(); }
    size_t v6NetCount() const { return m_v6Nets.size(); }

private:
    __extension__ typedef unsigned __int128 u128;

    struct V4Net {
        uint32_t network;
        uint32_t mask;
    };
    struct V6Addr {
        u128 value;
        uint32_t scope;
        bool operator==(const V6Addr& other) const { return value == other.value && scope == other.scope; }
        bool operator<(const V6Addr& other) const {
            return value != other.value ? value < other.value : scope < other.scope;
        }
    };
    struct V6Net {
        V6Addr network;
        u128 mask;
    };
    struct V6Hash {
        size_t operator()(const V6Addr& a) const;
    };
    template <typename Key, typename Hash = std::hash<Key>>
    struct LearnedSet {
        std::mutex mutex;
        std::unordered_set<Key, Hash> keys;
        bool contains(const Key& key);
        void insert(const Key& key, size_t cap);
        size_t size();
    };

    void addIpv4(const std::string& text);
    void addIpv6(const std::string& text);
    bool applyV4(const std::string& text) const;
    bool applyV6(const std::string& text) const;
    bool inV4Nets(uint32_t address) const;
    bool inV6Nets(const V6Addr& address) const;
    bool includedV4(const std::string& country) const;
    bool excludedV4(const std::string& country) const;
    static std::string countryOf(const std::string& text);

    // Fixed once constructed, so read without a lock.
    std::vector<uint32_t> m_v4Hosts;  // sorted
    std::vector<V4Net> m_v4Nets;      // sorted by network
    bool m_v4MasksContiguous = true;
    uint64_t m_v4Prefixes = 0;          // bit p: some network is a /p
    std::vector<V6Net> m_v6Nets;        // sorted by network, then scope
    std::vector<uint8_t> m_v6Prefixes;  // distinct prefix lengths, longest first
    Direction m_direction;
    std::unordered_set<std::string> m_countries;
    std::unordered_set<std::string> m_excludedCountries;
    size_t m_learnedCap;

    // Decided by a country: matches, and exclusions.
    mutable LearnedSet<uint32_t> m_v4Found;
    mutable LearnedSet<uint32_t> m_v4Misses;
    mutable LearnedSet<V6Addr, V6Hash> m_v6Found;
    mutable LearnedSet<V6Addr, V6Hash> m_v6Misses;
};

}  // namespace dispatcher

// Which route action (divert tag) applies to a destination address: actions
// learned from DNS answers, configured host and prefix routes, a country
// lookup in a GeoIP database and a default action, in that order; an answer
// that only had the DNS default yields to a configured route. Answers
// that had to be searched for are remembered until a route of their family
// is added, so a repeated lookup is one exact search under one lock.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace hxproxy {

class MmdbAdapter;

class RouteManager {
public:
    // Seconds of the wall clock since the epoch.
    using WallClock = std::function<uint32_t()>;

    static constexpr size_t kLearnedSweepThreshold = 3000;
    static constexpr uint32_t kLearnedMaxAge = 600;
    // Remembered answers are kept per family up to this many addresses; the
    // table starts afresh when full so that scanning traffic cannot grow it.
    static constexpr size_t kMaxRemembered = 65536;

    struct Ipv4Key {
        uint32_t address = 0;  // host order
        uint32_t mask = 0;
    };

    RouteManager();
    ~RouteManager();
    RouteManager(const RouteManager&) = delete;
    RouteManager& operator=(const RouteManager&) = delete;

    // key: address, address/length, address:mask or an IPv6 address[/length].
    // An empty key is ignored; an invalid one throws the address parser's error.
    // A prefix forgets the family's remembered answers, a host route its own.
    void addRoute(const std::string& key, const std::string& action);
    void setDefaultAction(const std::string& action);
    void addGeoIpRoute(const std::string& tag, const std::string& action);
    // The adapter is installed even when the database does not open.
    void setMmdbPath(const std::string& path);
    // Empty means no action. Throws on a text that is not an address.
    std::string lookUpIpRoute(const std::string& address);
    // The action a configured route (host, prefix or country) gives the
    // address, learned answers and the default aside; empty when none does.
    // Remembers nothing. Throws on a text that is not an address.
    std::string configuredRouteOf(const std::string& address);
    // `byDefault`: the action is only the DNS default's, no rule named the
    // domain; a configured route of the address then decides, also one added
    // after the answer.
    void addDnsRoute(const std::string& address, const std::string& action, bool byDefault = false);
    void setHostRoute(uint32_t hostOrderIpv4, const std::string& action);
    void startDivertRpc(const std::string& address, uint16_t port);
    // Drops the IPv4 routes and remembered answers, the GeoIP adapter and the
    // divert RPC receiver; learned entries, IPv6 tables, tags and the default
    // action stay.
    void clear();

    void setClock(WallClock clock);  // tests
    size_t learnedCount();
    size_t rememberedCount();

    static bool isIpv6Text(const std::string& text);
    static Ipv4Key parseIpv4Key(const std::string& key);

private:
    using u128 = unsigned __int128;

    struct V6Addr {
        u128 address = 0;
        uint32_t scope = 0;
        bool operator==(const V6Addr& o) const { return address == o.address && scope == o.scope; }
    };
    struct V6Prefix {
        V6Addr network;
        uint8_t length = 0;
        bool operator==(const V6Prefix& o) const { return network == o.network && length == o.length; }
    };
    struct V6Hash {
        size_t operator()(const V6Addr& a) const noexcept;
        size_t operator()(const V6Prefix& p) const noexcept;
    };
    struct Learned {
        uint32_t time = 0;
        std::string action;
        bool byDefault = false;
        // The configured route found for a default's entry (empty: none),
        // valid while the family's generation is `configuredGeneration`.
        std::optional<uint64_t> configuredGeneration;
        std::string configured;
    };
    template <typename Key, typename Hash>
    struct Family {
        std::mutex mutex;  // hosts, remembered, learned
        std::unordered_map<Key, std::string, Hash> hosts;
        std::unordered_map<Key, std::string, Hash> remembered;
        std::unordered_map<Key, Learned, Hash> learned;
        // Counts the forgettings of `remembered`: an answer searched for
        // across one may miss the route that caused it, so it is not kept.
        uint64_t generation = 0;
    };

    static V6Addr parseV6(const std::string& text, unsigned* prefixLength);
    static std::string v6Text(const V6Addr& a);

    // Longest-prefix search; a hit is remembered for the address when a
    // generation is given.
    std::string searchV4Prefix(uint32_t address, std::optional<uint64_t> generation);
    std::string searchV6Prefix(const V6Addr& address, std::optional<uint64_t> generation);
    std::string countryOrDefaultV4(uint32_t address);
    std::string countryOrDefaultV6(const std::string& text);
    // The action of the country tag that matches the address; false, with
    // the default action, when none does or there is no database.
    bool countryRuleV4(uint32_t address, std::string& action);
    bool countryRuleV6(const std::string& text, std::string& action);
    bool hasCountryRules();
    // Also reads the family's generation, which remember then checks. A
    // default's learned entry whose configured route is not known yet leaves
    // its action in `defaultLearned` for the caller to weigh.
    template <typename Key, typename Hash>
    static bool findExact(Family<Key, Hash>& family, const Key& key, std::string& answer,
                          uint64_t& generation, std::optional<std::string>& defaultLearned);
    // Keeps the configured route found for a default's learned entry.
    template <typename Key, typename Hash>
    static void keepConfigured(Family<Key, Hash>& family, const Key& key, const std::string& configured,
                               uint64_t generation);
    // The prefix and country routes of an address; empty when none.
    std::string searchedRouteV4(uint32_t address);
    std::string searchedRouteV6(const V6Addr& address, const std::string& text);
    // Keeps the answer unless the family forgot its answers since `generation`.
    template <typename Key, typename Hash>
    static void remember(Family<Key, Hash>& family, const Key& key, const std::string& action,
                         uint64_t generation);
    // Drops the answers remembered for the family's addresses.
    template <typename Key, typename Hash>
    static void forgetRemembered(Family<Key, Hash>& family);
    // A configured or pinned host route; empty when none.
    template <typename Key, typename Hash>
    static std::string hostRouteOf(Family<Key, Hash>& family, const Key& key);
    template <typename Key, typename Hash, typename ToText>
    void learn(Family<Key, Hash>& family, const Key& key, const std::string& action, bool byDefault,
               ToText toText);
    uint32_t now() const;

    Family<uint32_t, std::hash<uint32_t>> m_v4;
    std::recursive_mutex m_v4PrefixMutex;
    std::unordered_map<uint64_t, std::string> m_v4Prefixes;  // (network << 8 | length)
    uint64_t m_v4Lengths = 0;                                // bit n: a route of length n exists

    Family<V6Addr, V6Hash> m_v6;
    std::recursive_mutex m_v6PrefixMutex;
    std::unordered_map<V6Prefix, std::string, V6Hash> m_v6Prefixes;
    std::bitset<129> m_v6Lengths;

    // Configuration: changed by the parser and clear, read by first lookups.
    std::mutex m_configMutex;
    std::string m_defaultAction;
    std::map<std::string, std::string> m_geoIpTags;
    std::shared_ptr<MmdbAdapter> m_mmdb;

    WallClock m_clock;
};

}  // namespace hxproxy

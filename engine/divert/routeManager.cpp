/*
 * Resolves a destination address to a route action, with parallel state for IPv4 and IPv6. Each
 * Family keeps host routes, learned DNS answers and remembered search results under one mutex.
 * Prefix routes sit in a separate table under a prefix mutex, with a mask of the lengths present
 * so a search tries only those. lookUpIpRoute tries findExact, then the prefix search, then the
 * country or default action. It remembers what it searched for unless a prefix was added
 * meanwhile, which the family's generation counter shows. Where both locks are held, the prefix
 * lock comes first.
 */
#include "engine/divert/routeManager.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/common/common.h"
#include "engine/common/textSplit.h"
#include "engine/divert/mmdbAdapter.h"
#include "engine/divert/rpcDivertManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/ipv4Addr.h"
#include "engine/tun/ipv6Addr.h"
#include "engine/tun/route.h"

namespace hxproxy {

namespace {

constexpr uint32_t kHostMask = 0xFFFFFFFFu;

uint64_t v4PrefixKey(uint32_t network, unsigned length) {
    return uint64_t(network) << 8 | length;
}

uint32_t v4Mask(unsigned length) {
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For example,
    // v4Mask(24) is 0xFFFFFFFF << 8 = 0xFFFFFF00.
    return length == 0 ? 0 : kHostMask << (32 - length);
}

// First lookups are on the flow path; their debug lines cost only when shown.
bool debugShown() {
    return Singleton<NuvixLog>::instance()->getLevel() <= 1;
}

// Leading decimal digits, as the key format reads its prefix length.
unsigned leadingNumber(const std::string& text) {
    // "24" gives 24, while "999" stops at 99, which the caller rejects.
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        if (value > 32) break;  // already out of range; stop before overflow
        value = value * 10 + unsigned(c - '0');
    }
    return value;
}

}  // namespace

// Mixes both 64-bit halves of the address and the scope, so the scope takes part in the hash as it
// does in equality.
size_t RouteManager::V6Hash::operator()(const V6Addr& a) const noexcept {
    const uint64_t high = uint64_t(a.address >> 64);
    const uint64_t low = uint64_t(a.address);
    uint64_t h = high * 0x9E3779B97F4A7C15ull ^ low;
    h ^= (h >> 29) ^ (uint64_t(a.scope) << 32);
    return std::hash<uint64_t>()(h * 0xBF58476D1CE4E5B9ull);
}

size_t RouteManager::V6Hash::operator()(const V6Prefix& p) const noexcept {
    // The length is mixed in as well, as V6Prefix equality also compares it.
    return (*this)(p.network) ^ (size_t(p.length) * 0x94D049BB133111EBull);
}

RouteManager::RouteManager() = default;

RouteManager::~RouteManager() {
    // The receiver calls back into this object; it must not outlive it.
    RpcDivertManager::instance()->stopOwnedBy(this);
}

bool RouteManager::isIpv6Text(const std::string& text) {
    return std::count(text.begin(), text.end(), ':') >= 2;
}

RouteManager::Ipv4Key RouteManager::parseIpv4Key(const std::string& key) {
    std::string addressText;
    Ipv4Key result;
    result.mask = kHostMask;
    if (key.find('/') != std::string::npos) {
        const auto pieces = splitTrimmed(key, "/");
        if (pieces.size() == 2 && pieces[1][0] >= '0' && pieces[1][0] <= '9') {
            const unsigned length = leadingNumber(pieces[1]);
            if (length > 32) throw IPv4::ipv4_exception("bad prefix len");
            result.mask = v4Mask(length);
        }
        if (!pieces.empty()) addressText = pieces[0];
    } else if (key.find(':') != std::string::npos) {
        const auto pieces = splitTrimmed(key, ":");
        if (pieces.size() == 2) {
            const IPv4::Addr mask = IPv4::Addr::from_string(pieces[1]);
            mask.prefix_len();  // only contiguous masks can be searched by length
            result.mask = mask.to_uint32();
        }
        if (!pieces.empty()) addressText = pieces[0];
    } else {
        addressText = key;
    }
    result.address = IPv4::Addr::from_string(addressText).to_uint32();
    return result;
}

RouteManager::V6Addr RouteManager::parseV6(const std::string& text, unsigned* prefixLength) {
    const IP::Route6 route = IP::route_from_string_prefix(text);
    if (prefixLength) *prefixLength = route.prefix_length;
    // The scope id is kept with the 128-bit value, so one address in two scopes gives two keys.
    return V6Addr{route.addr.to_uint128(), route.addr.scope_id()};
}

std::string RouteManager::v6Text(const V6Addr& a) {
    return IPv6::Addr::from_uint128(a.address, a.scope).to_string();
}

// A route added while flows run (a runtime "ip" rule) must reach addresses
// answered before it: the answers remembered from the older routes go.
void RouteManager::addRoute(const std::string& key, const std::string& action) {
    // An empty key adds nothing. A host route drops only its own address's remembered answer. A
    // prefix can cover any address, so the family's whole remembered table goes and its generation
    // advances.
    if (key.empty()) return;
    if (isIpv6Text(key)) {
        unsigned length = 128;
        V6Addr address = parseV6(key, &length);
        if (length == 128) {
            std::lock_guard<std::mutex> lock(m_v6.mutex);
            m_v6.hosts[address] = action;
            m_v6.remembered.erase(address);
            return;
        }
        // Length 0 is handled apart, as shifting by 128 is undefined. The address is then masked,
        // so a /64 key keeps only its upper 64 bits.
        const u128 mask = length == 0 ? 0 : ~u128(0) << (128 - length);
        address.address &= mask;
        std::lock_guard<std::recursive_mutex> lock(m_v6PrefixMutex);
        m_v6Prefixes[V6Prefix{address, uint8_t(length)}] = action;
        // Marks the length so that searchV6Prefix tries it.
        m_v6Lengths.set(length);
        forgetRemembered(m_v6);
        return;
    }
    const Ipv4Key route = parseIpv4Key(key);
    if (route.mask == kHostMask) {
        std::lock_guard<std::mutex> lock(m_v4.mutex);
        m_v4.hosts[route.address] = action;
        m_v4.remembered.erase(route.address);
        return;
    }
    if (route.address == 0 || route.mask == 0) return;
    const unsigned length = IPv4::Addr::from_uint32(route.mask).prefix_len();
    std::lock_guard<std::recursive_mutex> lock(m_v4PrefixMutex);
    m_v4Prefixes[v4PrefixKey(route.address & route.mask, length)] = action;
    m_v4Lengths |= uint64_t(1) << length;
    forgetRemembered(m_v4);
}

template <typename Key, typename Hash>
void RouteManager::forgetRemembered(Family<Key, Hash>& family) {
    // Lock order: the caller may hold the family's prefix lock.
    std::lock_guard<std::mutex> lock(family.mutex);
    family.remembered.clear();
    // A lookup that read the older generation now fails the check in remember and keepConfigured,
    // so an answer searched before the new prefix existed is not kept.
    ++family.generation;
}

void RouteManager::setDefaultAction(const std::string& action) {
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_defaultAction = action;
}

void RouteManager::addGeoIpRoute(const std::string& tag, const std::string& action) {
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_geoIpTags[tag] = action;
}

void RouteManager::setMmdbPath(const std::string& path) {
    // Built before the lock, so opening the database does not block readers of the configuration.
    auto adapter = std::make_shared<MmdbAdapter>(path);
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_mmdb = std::move(adapter);
}

template <typename Key, typename Hash>
bool RouteManager::findExact(Family<Key, Hash>& family, const Key& key, std::string& answer,
                             uint64_t& generation, std::optional<std::string>& defaultLearned) {
    std::lock_guard<std::mutex> lock(family.mutex);
    generation = family.generation;
    auto host = family.hosts.find(key);
    const bool hasHost = host != family.hosts.end() && !host->second.empty();
    // A learned entry decides this step even when its action is empty.
    if (auto it = family.learned.find(key); it != family.learned.end()) {
        const Learned& learned = it->second;
        if (!learned.byDefault) {
            answer = learned.action;
        } else if (hasHost) {
            answer = host->second;
        } else if (learned.configuredGeneration == generation) {
            answer = learned.configured.empty() ? learned.action : learned.configured;
        } else {
            defaultLearned = learned.action;
        }
    } else if (hasHost) {
        answer = host->second;
    } else if (auto seen = family.remembered.find(key); seen != family.remembered.end()) {
        answer = seen->second;
    }
    return !answer.empty();
}

template <typename Key, typename Hash>
void RouteManager::keepConfigured(Family<Key, Hash>& family, const Key& key, const std::string& configured,
                                  uint64_t generation) {
    std::lock_guard<std::mutex> lock(family.mutex);
    // A prefix added since the search may have been missed, so the finding is dropped. An entry
    // swept meanwhile is not recreated.
    if (family.generation != generation) return;
    auto it = family.learned.find(key);
    if (it == family.learned.end()) return;
    it->second.configuredGeneration = generation;
    it->second.configured = configured;
}

template <typename Key, typename Hash>
void RouteManager::remember(Family<Key, Hash>& family, const Key& key, const std::string& action,
                            uint64_t generation) {
    // An empty answer would not stop a later search, so it is not kept.
    if (action.empty()) return;
    std::lock_guard<std::mutex> lock(family.mutex);
    if (family.generation != generation) return;
    auto it = family.remembered.find(key);
    if (it != family.remembered.end()) {
        it->second = action;
        return;
    }
    // When full, the whole table empties rather than one entry being evicted.
    if (family.remembered.size() >= kMaxRemembered) family.remembered.clear();
    family.remembered.emplace(key, action);
}

// An answer that only had the DNS default yields to the address's configured
// route, one pushed after the answer included; the route found is kept with
// the entry, so a repeated lookup stays one exact search.
std::string RouteManager::lookUpIpRoute(const std::string& address) {
    // IPv6 and IPv4 take the same steps; only the IPv4 path writes the debug line.
    if (isIpv6Text(address)) {
        const V6Addr a = parseV6(address, nullptr);
        std::string answer;
        uint64_t generation = 0;
        std::optional<std::string> defaultLearned;
        if (findExact(m_v6, a, answer, generation, defaultLearned)) return answer;
        // Only the DNS default named this address, so a prefix or country route wins over it and
        // is kept on the learned entry. The search goes on to the later steps only when both are
        // empty.
        if (defaultLearned) {
            const std::string configured = searchedRouteV6(a, address);
            keepConfigured(m_v6, a, configured, generation);
            answer = configured.empty() ? *defaultLearned : configured;
            if (!answer.empty()) return answer;
        }
        // A prefix hit is remembered inside searchV6Prefix; the country or default answer is
        // remembered below.
        answer = searchV6Prefix(a, generation);
        if (!answer.empty()) return answer;
        answer = countryOrDefaultV6(address);
        remember(m_v6, a, answer, generation);
        return answer;
    }
    const uint32_t a = IPv4::Addr::from_string(address).to_uint32();
    std::string answer;
    uint64_t generation = 0;
    std::optional<std::string> defaultLearned;
    if (findExact(m_v4, a, answer, generation, defaultLearned)) return answer;
    if (defaultLearned) {
        const std::string configured = searchedRouteV4(a);
        keepConfigured(m_v4, a, configured, generation);
        answer = configured.empty() ? *defaultLearned : configured;
        if (!answer.empty()) return answer;
    }
    answer = searchV4Prefix(a, generation);
    if (answer.empty()) {
        answer = countryOrDefaultV4(a);
        remember(m_v4, a, answer, generation);
    }
    if (debugShown()) HXLOG_DEBUG("lookUpRoute ip %s to %s", ipToString(a).c_str(), answer.c_str());
    return answer;
}

// Tries only the lengths whose bit is set, longest first, with one hash lookup each. Example:
// routes of lengths 24 and 8 set bits 24 and 8. __builtin_clzll gives 39, so length 24 is tried
// and its bit cleared, then length 8. The loop condition keeps clzll from seeing zero.
std::string RouteManager::searchV4Prefix(uint32_t address, std::optional<uint64_t> generation) {
    std::lock_guard<std::recursive_mutex> lock(m_v4PrefixMutex);
    uint64_t lengths = m_v4Lengths;
    while (lengths != 0) {
        const unsigned length = 63 - unsigned(__builtin_clzll(lengths));  // longest first
        lengths &= ~(uint64_t(1) << length);
        auto it = m_v4Prefixes.find(v4PrefixKey(address & v4Mask(length), length));
        if (it == m_v4Prefixes.end()) continue;
        // Lock order: the prefix lock may hold while the family mutex is taken.
        if (generation) remember(m_v4, address, it->second, *generation);
        return it->second;
    }
    return {};
}

std::string RouteManager::searchV6Prefix(const V6Addr& address, std::optional<uint64_t> generation) {
    std::lock_guard<std::recursive_mutex> lock(m_v6PrefixMutex);
    if (m_v6Prefixes.empty()) return {};
    // Walks every length from 128 down but looks up only the marked ones. The scope is part of the
    // key, so a prefix matches only addresses of the scope it was added with.
    for (int length = 128; length >= 0; --length) {
        if (!m_v6Lengths.test(size_t(length))) continue;
        const u128 mask = length == 0 ? 0 : ~u128(0) << (128 - length);
        auto it = m_v6Prefixes.find(V6Prefix{V6Addr{address.address & mask, address.scope}, uint8_t(length)});
        if (it == m_v6Prefixes.end()) continue;
        if (generation) remember(m_v6, address, it->second, *generation);
        return it->second;
    }
    return {};
}

bool RouteManager::countryRuleV4(uint32_t address, std::string& action) {
    // The database pointer is copied under the lock and the lookup runs without it. A slow lookup
    // then holds no lock, and the adapter outlives a concurrent setMmdbPath or clear.
    std::shared_ptr<MmdbAdapter> mmdb;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        action = m_defaultAction;
        if (!m_mmdb) return false;
        mmdb = m_mmdb;
    }
    const std::string text = ipToString(address);
    const std::string country = mmdb->lookupCountry(text);
    std::lock_guard<std::mutex> lock(m_configMutex);
    const std::string* bestTag = nullptr;
    const std::string* bestAction = &m_defaultAction;
    long bestDots = -1;
    // Among matching tags the one with the most dots wins. On a tie the later tag in map order
    // replaces the earlier, as the test is >=. With no match the default action stays.
    for (const auto& [tag, tagAction] : m_geoIpTags) {
        if (!isDomainMatch(tag, country)) continue;
        const long dots = std::count(tag.begin(), tag.end(), '.');
        if (dots >= bestDots) {
            bestDots = dots;
            bestTag = &tag;
            bestAction = &tagAction;
        }
    }
    action = *bestAction;
    if (debugShown())
        HXLOG_DEBUG("find ip use mmdb, %s tag:%s route action:%s, geoip:%s", text.c_str(),
                    bestTag ? bestTag->c_str() : "", action.c_str(), country.c_str());
    return bestTag != nullptr;
}

// Unlike the IPv4 rule, the country must equal a tag exactly, and the debug line is written
// whatever the log level.
bool RouteManager::countryRuleV6(const std::string& text, std::string& action) {
    std::shared_ptr<MmdbAdapter> mmdb;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        action = m_defaultAction;
        if (!m_mmdb) return false;
        mmdb = m_mmdb;
    }
    const std::string country = mmdb->lookupCountry(text);
    std::lock_guard<std::mutex> lock(m_configMutex);
    auto it = m_geoIpTags.find(country);
    if (it != m_geoIpTags.end()) action = it->second;
    HXLOG_DEBUG("find v6 ip use mmdb, %s route action:%s, geoip:%s", text.c_str(), action.c_str(),
                country.c_str());
    return it != m_geoIpTags.end();
}

std::string RouteManager::countryOrDefaultV4(uint32_t address) {
    std::string action;
    // The returned flag is not needed: action already holds the tag's action or the default.
    countryRuleV4(address, action);
    return action;
}

std::string RouteManager::countryOrDefaultV6(const std::string& text) {
    std::string action;
    countryRuleV6(text, action);
    return action;
}

bool RouteManager::hasCountryRules() {
    std::lock_guard<std::mutex> lock(m_configMutex);
    return m_mmdb && !m_geoIpTags.empty();
}

template <typename Key, typename Hash>
std::string RouteManager::hostRouteOf(Family<Key, Hash>& family, const Key& key) {
    std::lock_guard<std::mutex> lock(family.mutex);
    auto host = family.hosts.find(key);
    return host != family.hosts.end() ? host->second : std::string();
}

std::string RouteManager::searchedRouteV4(uint32_t address) {
    std::string action = searchV4Prefix(address, std::nullopt);
    // The default action never comes out: when no tag matches, the default left in action is
    // cleared. Without a database or tags, no country lookup runs.
    if (action.empty() && hasCountryRules() && !countryRuleV4(address, action)) action.clear();
    return action;
}

std::string RouteManager::searchedRouteV6(const V6Addr& address, const std::string& text) {
    std::string action = searchV6Prefix(address, std::nullopt);
    if (action.empty() && hasCountryRules() && !countryRuleV6(text, action)) action.clear();
    return action;
}

std::string RouteManager::configuredRouteOf(const std::string& address) {
    // Reads no learned or remembered entries and writes nothing.
    if (isIpv6Text(address)) {
        const V6Addr a = parseV6(address, nullptr);
        const std::string host = hostRouteOf(m_v6, a);
        return host.empty() ? searchedRouteV6(a, address) : host;
    }
    const uint32_t a = IPv4::Addr::from_string(address).to_uint32();
    const std::string host = hostRouteOf(m_v4, a);
    return host.empty() ? searchedRouteV4(a) : host;
}

uint32_t RouteManager::now() const {
    // A clock set by setClock replaces the system clock. The seconds since the epoch are cut to 32
    // bits.
    if (m_clock) return m_clock();
    using namespace std::chrono;
    return uint32_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

template <typename Key, typename Hash, typename ToText>
void RouteManager::learn(Family<Key, Hash>& family, const Key& key, const std::string& action, bool byDefault,
                         ToText toText) {
    std::lock_guard<std::mutex> lock(family.mutex);
    // now() runs under this family's mutex, and setClock holds both family mutexes, so m_clock
    // cannot change during the call.
    const uint32_t current = now();
    // Old entries are swept only once the table passes kLearnedSweepThreshold entries. Only those
    // older than kLearnedMaxAge seconds go, so fresh entries can keep the table growing.
    if (family.learned.size() > kLearnedSweepThreshold) {
        const size_t size = family.learned.size();
        for (auto it = family.learned.begin(); it != family.learned.end();) {
            // Unsigned on purpose: a learned time in the future counts as old.
            if (uint32_t(current - it->second.time) > kLearnedMaxAge) {
                HXLOG_DEBUG("remove dns route, now:%u, learned:%u, size:%zu, ip:%s, action:%s", current,
                            it->second.time, size, toText(it->first).c_str(), it->second.action.c_str());
                it = family.learned.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The configured route found for the address stays valid: it does not
    // depend on the answer.
    Learned& entry = family.learned[key];
    entry.time = current;
    entry.action = action;
    entry.byDefault = byDefault;
}

void RouteManager::addDnsRoute(const std::string& address, const std::string& action, bool byDefault) {
    if (isIpv6Text(address)) {
        learn(m_v6, parseV6(address, nullptr), action, byDefault, &RouteManager::v6Text);
        return;
    }
    learn(m_v4, IPv4::Addr::from_string(address).to_uint32(), action, byDefault, &ipToString);
}

void RouteManager::setHostRoute(uint32_t hostOrderIpv4, const std::string& action) {
    // Removes no remembered answer, but findExact reads hosts before remembered answers. This
    // route therefore wins unless there is a learned entry not learned from the DNS default.
    std::lock_guard<std::mutex> lock(m_v4.mutex);
    m_v4.hosts[hostOrderIpv4] = action;
}

void RouteManager::startDivertRpc(const std::string& address, uint16_t port) {
    // The callback captures this; passing this as owner lets the destructor stop the receiver with
    // stopOwnedBy.
    RpcDivertManager::instance()->initial(
        address, port, [this](uint32_t ip, const std::string& action) { setHostRoute(ip, action); }, this);
}

void RouteManager::clear() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_v4PrefixMutex);
        m_v4Prefixes.clear();
        m_v4Lengths = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_v4.mutex);
        m_v4.hosts.clear();
    }
    forgetRemembered(m_v4);
    // The adapter is moved out under the lock and destroyed at the end of the function, after the
    // lock is released.
    std::shared_ptr<MmdbAdapter> released;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        released = std::move(m_mmdb);
    }
    RpcDivertManager::instance()->stop();
}

void RouteManager::setClock(WallClock clock) {
    // scoped_lock takes both family mutexes together, so no fixed order is needed to avoid
    // deadlock.
    std::scoped_lock lock(m_v4.mutex, m_v6.mutex);
    m_clock = std::move(clock);
}

size_t RouteManager::learnedCount() {
    std::scoped_lock lock(m_v4.mutex, m_v6.mutex);
    return m_v4.learned.size() + m_v6.learned.size();
}

size_t RouteManager::rememberedCount() {
    std::scoped_lock lock(m_v4.mutex, m_v6.mutex);
    return m_v4.remembered.size() + m_v6.remembered.size();
}

}  // namespace hxproxy

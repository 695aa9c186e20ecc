/*
 * Splits a rule's entries into sorted IPv4 hosts, IPv4 networks, IPv6 networks and included and
 * excluded country sets, all written only by the constructor. Apply parses the source or
 * destination address text and tries hosts, then networks, then countries; text that does not
 * parse gives false. Country answers come from the GeoIP singleton and are remembered per address
 * in four mutex-guarded learned sets, one found set and one miss set for each family. Each set is
 * emptied when a new address would pass its cap.
 */
#include "engine/dispatcher/router/multiIPMatcher.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/common/common.h"
#include "engine/common/textSplit.h"
#include "engine/common/dispatcherUtil.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/singleMmdbAdapterWrapper.h"
#include "engine/log/nuvixLog.h"
#include "engine/log/singleton.h"
#include "engine/tun/route.h"

namespace dispatcher {

namespace {

constexpr std::string_view kGeoipPrefix = "geoip:";
constexpr std::string_view kNoCountry = "null";

bool isIpv6Text(std::string_view text) {
    return text.find("::") != std::string_view::npos || std::count(text.begin(), text.end(), ':') > 1;
}

// A mask is contiguous when its host bits are a run of low ones. For 0xFFFFFF00 the host bits are
// 0xFF, and 0xFF & 0x100 is 0. For 0xFF00FF00 they are 0x00FF00FF, and 0x00FF00FF & 0x00FF0100 is
// 0x00FF0000, so that mask is not contiguous.
bool isContiguous(uint32_t mask) {
    const uint32_t host = ~mask;
    return (host & (host + 1)) == 0;
}

// atoi's value of text that begins with a digit, saturating.
uint32_t leadingUnsigned(std::string_view text) {
    // Stops at the first non-digit, so "24x" gives 24; larger values stay at INT_MAX.
    uint64_t value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), INT_MAX);
    return static_cast<uint32_t>(value);
}

[[noreturn]] void throwNoAddress(const std::string& text) {
    throw std::invalid_argument("ipv4_exception: error parsing IPv4 address '" + text + "'");
}

// Address and mask of "a.b.c.d", "a.b.c.d/len" or "a.b.c.d:m.m.m.m"; a
// second part that cannot be a mask leaves a single address.
std::pair<uint32_t, uint32_t> parseIpv4Entry(const std::string& text) {
    const size_t slash = text.find('/');
    const size_t colon = text.find(':');
    if (slash != std::string::npos && slash + 1 != text.size()) {
        const std::vector<std::string> pieces = hxproxy::splitTrimmed(text, "/");
        if (pieces.empty()) throwNoAddress(text);
        if (pieces.size() == 2 && pieces[1][0] >= '0' && pieces[1][0] <= '9')
            return {Ipv4ToUint(pieces[0]), PrefixLenToMask(leadingUnsigned(pieces[1]))};
        return {Ipv4ToUint(pieces[0]), ~0u};
    }
    if (colon != std::string::npos && colon + 1 != text.size()) {
        const std::vector<std::string> pieces = hxproxy::splitTrimmed(text, ":");
        if (pieces.empty()) throwNoAddress(text);
        // The dotted mask is taken as written and may be non-contiguous, which later moves lookups
        // onto the slower path.
        if (pieces.size() == 2) return {Ipv4ToUint(pieces[0]), Ipv4ToUint(pieces[1])};
        return {Ipv4ToUint(pieces[0]), ~0u};
    }
    return {Ipv4ToUint(text), ~0u};
}

bool parseIpv4(const std::string& text, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

// Binary search over a vector sorted by network; only an exact network match is returned, never a
// neighbour.
template <typename Net, typename Key>
const Net* findNet(const std::vector<Net>& nets, const Key& key) {
    auto it = std::lower_bound(nets.begin(), nets.end(), key,
                               [](const Net& net, const Key& k) { return net.network < k; });
    return it != nets.end() && it->network == key ? &*it : nullptr;
}

}  // namespace

template <typename Key, typename Hash>
bool MultiIPMatcher::LearnedSet<Key, Hash>::contains(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return keys.find(key) != keys.end();
}

template <typename Key, typename Hash>
void MultiIPMatcher::LearnedSet<Key, Hash>::insert(const Key& key, size_t cap) {
    std::lock_guard<std::mutex> lock(mutex);
    // A new key arriving at a full set clears it first. With cap 2 holding {a,b}, inserting c
    // leaves {c}, while inserting a again leaves {a,b}.
    if (keys.size() >= cap && keys.find(key) == keys.end()) keys.clear();
    keys.insert(key);
}

template <typename Key, typename Hash>
size_t MultiIPMatcher::LearnedSet<Key, Hash>::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return keys.size();
}

size_t MultiIPMatcher::V6Hash::operator()(const V6Addr& a) const {
    const auto high = static_cast<uint64_t>(a.value >> 64);
    const auto low = static_cast<uint64_t>(a.value);
    uint64_t h = high * 0x9E3779B97F4A7C15ull ^ (low + 0x632BE59BD9B4E019ull + (high << 6) + (high >> 2));
    h ^= a.scope + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
}

MultiIPMatcher::MultiIPMatcher(const std::vector<std::string>& entries, Direction direction,
                               size_t learnedCap)
    : m_direction(direction), m_learnedCap(std::max<size_t>(learnedCap, 1)) {
    // The ordered containers sort and de-duplicate during parsing; the vectors are filled from
    // them afterwards for binary search.
    std::set<uint32_t> hosts;
    std::map<uint32_t, uint32_t> v4Nets;
    std::map<std::pair<u128, uint32_t>, u128> v6Nets;
    for (const std::string& text : entries) {
        if (text.compare(0, kGeoipPrefix.size(), kGeoipPrefix) == 0) {
            // "geoip:!CN" goes to the excluded set and "geoip:CN" to the included one, each stored
            // with the prefix removed.
            if (text.size() > kGeoipPrefix.size() && text[kGeoipPrefix.size()] == '!')
                m_excludedCountries.insert(text.substr(kGeoipPrefix.size() + 1));
            else
                m_countries.insert(text.substr(kGeoipPrefix.size()));
        } else if (isIpv6Text(text)) {
            // The key keeps only the network bits and the scope id, so two entries that differ
            // only in host bits share one slot.
            const auto route = hxproxy::IP::route_from_string_prefix(text);
            const u128 mask = hxproxy::IPv6::Addr::netmask_from_prefix_len(route.prefix_length).to_uint128();
            // A later entry for the same network replaces the earlier one.
            v6Nets[{route.addr.to_uint128() & mask, route.addr.scope_id()}] = mask;
        } else if (!text.empty()) {
            const auto [address, mask] = parseIpv4Entry(text);
            if (mask == ~0u) {
                hosts.insert(address);
            } else if (mask != 0 && address != 0) {
                // The first entry for a network number stays.
                v4Nets.emplace(address & mask, mask);
            }
        }
    }
    m_v4Hosts.assign(hosts.begin(), hosts.end());
    for (const auto& [network, mask] : v4Nets) {
        m_v4Nets.push_back({network, mask});
        // Bit p records a /p network; /32 never reaches here because it is stored as a host. A
        // single non-contiguous mask turns the bitmap off for the whole matcher, and inV4Nets then
        // probes every length.
        if (!isContiguous(mask))
            m_v4MasksContiguous = false;
        else
            m_v4Prefixes |= uint64_t(1) << __builtin_popcount(mask);
    }
    std::set<uint8_t, std::greater<>> prefixes;
    for (const auto& [key, mask] : v6Nets) {
        m_v6Nets.push_back({{key.first, key.second}, mask});
        prefixes.insert(static_cast<uint8_t>(hxproxy::IPv6::Addr::from_uint128(mask).prefix_len()));
    }
    m_v6Prefixes.assign(prefixes.begin(), prefixes.end());
}

MultiIPMatcher::~MultiIPMatcher() = default;

bool MultiIPMatcher::Apply(const RoutingContext& context) const {
    const bool source = m_direction == Direction::Source;
    if (context.ignoreMask & (source ? kIgnoreSrcIp : kIgnoreDstIp)) return true;
    const std::string& text = source ? context.srcAddr : context.dstAddr;
    return isIpv6Text(text) ? applyV6(text) : applyV4(text);
}

bool MultiIPMatcher::inV4Nets(uint32_t address) const {
    if (m_v4Nets.empty()) return false;
    auto probe = [&](uint32_t mask) {
        const V4Net* net = findNet(m_v4Nets, address & mask);
        return net && net->mask <= mask;
    };
    if (m_v4MasksContiguous) {
        // Only the lengths present can decide (a /p entry found by a longer
        // probe is also found by the /p probe).
        for (int p = 32; p >= 1; --p) {
            if ((m_v4Prefixes >> p & 1) && probe(PrefixLenToMask(static_cast<uint32_t>(p)))) return true;
        }
        return false;
    }
    // Without the bitmap, all 33 masks from /32 down to /0 are probed, each the previous one
    // shifted left and trimmed to 32 bits.
    for (uint64_t mask = 0xFFFFFFFFull;; mask = (mask << 1) & 0xFFFFFFFFull) {
        if (probe(static_cast<uint32_t>(mask))) return true;
        if (mask == 0) return false;
    }
}

bool MultiIPMatcher::inV6Nets(const V6Addr& address) const {
    for (const uint8_t p : m_v6Prefixes) {
        // Length 0 gets its own case because shifting a 128-bit value by 128 is undefined.
        const u128 mask = p == 0 ? 0 : ~u128(0) << (128 - p);
        const V6Net* net = findNet(m_v6Nets, V6Addr{address.value & mask, address.scope});
        // The scope must match exactly, so a scoped address never falls in a network stored with a
        // different scope.
        if (net && net->mask <= mask) return true;
    }
    return false;
}

std::string MultiIPMatcher::countryOf(const std::string& text) {
    std::string country =
        hxproxy::Singleton<hxproxy::SingleMmdbAdapterWrapper>::instance()->lookupCountry(text);
    // An address with no country is compared under the name "null".
    if (country.empty()) {
        country = kNoCountry;
        HXLOG_DEBUG("ip %s, geoip %s", text.c_str(), country.c_str());
    }
    return country;
}

bool MultiIPMatcher::includedV4(const std::string& country) const {
    for (const std::string& wanted : m_countries) {
        if (hxproxy::isDomainMatch(wanted, country)) return true;
    }
    return false;
}

bool MultiIPMatcher::excludedV4(const std::string& country) const {
    for (const std::string& unwanted : m_excludedCountries) {
        if (hxproxy::isDomainMatch(unwanted, country)) return true;
    }
    return false;
}

bool MultiIPMatcher::applyV4(const std::string& text) const {
    uint32_t address = 0;
    if (!parseIpv4(text, address)) return false;
    // Hosts and networks never change, so what they decide needs no lock
    // and no remembering; the learned sets only hold country decisions.
    if (std::binary_search(m_v4Hosts.begin(), m_v4Hosts.end(), address)) return true;
    if (inV4Nets(address)) return true;
    // Without country entries, hosts and networks are the whole answer and the learned sets are
    // never touched.
    if (m_countries.empty() && m_excludedCountries.empty()) return false;
    if (m_v4Misses.contains(address)) return false;
    if (m_v4Found.contains(address)) return true;
    // No lock is held across the lookup; two threads deciding the same
    // address both insert it, which the set absorbs.
    const std::string country = countryOf(text);
    // Inclusion is checked first, so a country that is listed both ways matches.
    if (!m_countries.empty() && includedV4(country)) {
        m_v4Found.insert(address, m_learnedCap);
        return true;
    }
    // With only included countries, an address that fits none returns false without being
    // remembered, so the lookup repeats on every call.
    if (m_excludedCountries.empty()) return false;
    if (excludedV4(country)) {
        m_v4Misses.insert(address, m_learnedCap);
        return false;
    }
    // When excluded countries exist, every other country matches, "null" included: with
    // "geoip:!CN", a US address is learned as a match.
    m_v4Found.insert(address, m_learnedCap);
    return true;
}

bool MultiIPMatcher::applyV6(const std::string& text) const {
    V6Addr address{0, 0};
    // Text without a '%' zone goes through inet_pton with scope 0; zoned text uses the library
    // parser, whose exception becomes false.
    if (text.find('%') == std::string::npos) {
        in6_addr parsed{};
        if (inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return false;
        // The bytes are shifted in first to last, so the first byte lands in the top eight bits,
        // the same order the masks in inV6Nets use.
        for (const uint8_t byte : parsed.s6_addr) address.value = address.value << 8 | byte;
    } else {
        try {
            const auto scoped = hxproxy::IPv6::Addr::from_string(text);
            address = {scoped.to_uint128(), scoped.scope_id()};
        } catch (const hxproxy::Exception&) {
            return false;
        }
    }
    if (inV6Nets(address)) return true;
    if (m_countries.empty() && m_excludedCountries.empty()) return false;
    if (m_v6Misses.contains(address)) return false;
    if (m_v6Found.contains(address)) return true;
    const std::string country = countryOf(text);
    // IPv6 codes compare exactly, without "*" patterns.
    if (m_countries.count(country)) {
        m_v6Found.insert(address, m_learnedCap);
        return true;
    }
    if (m_excludedCountries.empty()) return false;
    if (m_excludedCountries.count(country)) {
        m_v6Misses.insert(address, m_learnedCap);
        return false;
    }
    m_v6Found.insert(address, m_learnedCap);
    return true;
}

// Each set is locked on its own, so the four sizes need not come from one moment.
MultiIPMatcher::LearnedSizes MultiIPMatcher::learnedSizes() const {
    LearnedSizes sizes;
    sizes.v4Hosts = m_v4Found.size();
    sizes.v4Misses = m_v4Misses.size();
    sizes.v6Hosts = m_v6Found.size();
    sizes.v6Misses = m_v6Misses.size();
    return sizes;
}

}  // namespace dispatcher

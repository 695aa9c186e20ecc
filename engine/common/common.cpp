/*
 * Provides the engine's shared helpers as free functions that hold no class state. They cover text
 * and address conversions, splitting, IPv4 lookups through the platform netlink layer, a loopback
 * UDP socket pair, a monotonic clock, random numbers and two pattern matchers. The only shared
 * state is the last default gateway found, which a mutex guards. getLocalIp chains the lookups: it
 * finds the default gateway, then the first usable IPv4 interface, then that interface's address
 * that lies in the gateway's subnet. The wildcard matchers compare both texts from their ends, so
 * a pattern pins only the tail of a name.
 */
#include "engine/common/common.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

#include "engine/common/textSplit.h"
#include "engine/log/nuvixLog.h"
#include "platform/netlink/netlink.h"

namespace hxproxy {

std::string ipToString(uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu,
                  (ip >> 8) & 0xFFu, ip & 0xFFu);
    return text;
}

// Copies bytes 12 to 15 exactly as they lie in memory, so the result keeps network byte order and
// is not converted to host order.
uint32_t getV4MappedAddress(const uint8_t address[16]) {
    uint32_t value;
    std::memcpy(&value, address + 12, 4);
    return value;
}

std::string formatAddressTail(const uint8_t address[16]) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address[15], address[14], address[13], address[12]);
    return text;
}

// Tries IPv4 first and then IPv6, and logs each failed parse at debug level; any text that parses
// as either family counts as valid.
bool isValidIp(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(text, ec);
    if (!ec) return true;
    HXLOG_DEBUG("check ipv4 failed:%s, ip:%s", ec.message().c_str(), text.c_str());
    ec.clear();
    boost::asio::ip::make_address_v6(text, ec);
    if (!ec) return true;
    HXLOG_DEBUG("check ipv6 failed:%s, ip:%s", ec.message().c_str(), text.c_str());
    return false;
}

bool isPrivateIpv4(const std::string& text) {
    if (!isValidIp(text)) return false;
    // An IPv6 text is valid but not private IPv4; it must not reach the
    // decimal conversion below.
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(text, ec);
    if (ec) return false;
    std::vector<std::string> pieces = split(text, ".");
    if (pieces.size() != 4) return false;
    int octets[2];
    for (int i = 0; i < 2; ++i) {
        char* end = nullptr;
        long v = std::strtol(pieces[i].c_str(), &end, 10);
        if (end == pieces[i].c_str() || *end != '\0') return false;
        octets[i] = static_cast<int>(v);
    }
    if (octets[0] == 10) return true;
    if (octets[0] == 192 && octets[1] == 168) return true;
    return octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31;
}

std::string intToString(int32_t value) {
    return std::to_string(value);
}

// Accepts either case of hex letter, and any other character yields 0, so the caller cannot tell a
// bad digit from '0'.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Returns the IP protocol numbers 6 and 17. The match is case-sensitive, so "TCP" or an unknown
// name gives 0.
uint8_t protocolFromName(const std::string& name) {
    if (name == "tcp") return 6;
    if (name == "udp") return 17;
    return 0;
}

// A zero divisor yields 0 rather than dividing. lround rounds halves away from zero, so 1 of 8
// gives 13 and 1 of 3 gives 33.
int32_t percent(int32_t a, int32_t b) {
    if (b == 0) return 0;
    const float value = static_cast<float>(a) / static_cast<float>(b) * 100.0f;
    return static_cast<int32_t>(std::lround(value));
}

// Lowers the caller's string in place and also returns a copy of the result.
std::string toLower(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Cuts only at the last backslash, so "C:\Dir\Game.EXE" gives "game.exe", while a path that uses
// '/' is lowered whole.
std::string getLowerBaseName(const std::string& path) {
    const size_t slash = path.rfind('\\');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return toLower(base);
}

// Trims the caller's string in place and returns a copy of it.
std::string trim(std::string& text) {
    text = trimSpaces(text);
    return text;
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    return splitTrimmed(text, delimiter);
}

// Keeps empty pieces between adjacent delimiters, but a trailing delimiter adds no final empty
// piece, so "a..b." gives "a", "", "b".
std::vector<std::string> splitByChar(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, delimiter);) pieces.push_back(piece);
    return pieces;
}

// Appends to out without clearing it first, and drops every empty piece, so "a,,b," adds "a" and
// "b" and an empty text adds nothing.
void splitSkipEmpty(const std::string& text, char delimiter, std::vector<std::string>& out) {
    size_t start = 0;
    // When no delimiter remains, the end of the text stands in for one, and start then passes the
    // size, which ends the loop.
    while (start <= text.size()) {
        size_t at = text.find(delimiter, start);
        if (at == std::string::npos) at = text.size();
        if (at > start) out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Any text without exactly one colon, including an IPv6 literal, yields a pair of empty strings.
std::pair<std::string, std::string> splitHostPort(const std::string& text) {
    if (text.find(':') == std::string::npos) return {};
    std::vector<std::string> pieces = split(text, ":");
    if (pieces.size() != 2) return {};
    return {pieces[0], pieces[1]};
}

// A failed call, or a path that does not fit in 2048 bytes, gives an empty string.
std::string getCurrentDirectory() {
    char path[2048];
    if (!getcwd(path, sizeof(path))) return {};
    return path;
}

std::string emptyNetworkString() {
    return {};
}

// ---------------------------------------------------------------------------
// System and network lookups.

std::vector<std::string> resolveHostIpv4(const std::string& host) {
    // An empty host skips the lookup, and any resolver failure returns an empty list.
    std::vector<std::string> addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one result per address, as the host lookup gives
    addrinfo* results = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return addresses;
    for (addrinfo* ai = results; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) addresses.emplace_back(text);
    }
    freeaddrinfo(results);
    return addresses;
}

std::string resolveFirstHostIpv4(const std::string& host) {
    for (const std::string& address : resolveHostIpv4(host)) {
        if (!address.empty()) return address;
    }
    return {};
}

namespace {

// Guards g_lastGateway so that concurrent callers read and replace it as one step.
std::mutex g_gatewayMutex;
std::string g_lastGateway;  // the last gateway found; kept when a lookup fails

// inet_ntop failing leaves the zeroed buffer, so the result is an empty string.
std::string ipv4Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

bool parseIpv4(const std::string& text, uint32_t& hostOrder) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v4(text, ec);
    if (ec) return false;
    // to_uint gives the address in host order, which is the order ipToString expects.
    hostOrder = address.to_uint();
    return true;
}

std::string networkText(const std::string& address, const std::string& mask) {
    uint32_t a = 0;
    uint32_t m = 0;
    if (!parseIpv4(address, a) || !parseIpv4(mask, m)) return {};
    return ipToString(a & m);
}

}  // namespace

// Runs the netlink query outside the lock. When the query fails or finds no route, the previous
// result is returned, which is empty before the first success.
std::string getDefaultGateway() {
    std::vector<in_addr> gateways;
    const bool ok = hxplatform::netlink::defaultGatewaysIpv4(gateways);
    std::lock_guard<std::mutex> lock(g_gatewayMutex);
    if (ok) {
        // The last qualifying route wins, as in the BSD dump walk.
        for (const in_addr& gateway : gateways) g_lastGateway = ipv4Text(gateway);
    }
    return g_lastGateway;
}

// True for an IPv4 entry whose address equals its own broadcast address, for example a
// point-to-point style setup.
bool isAddressEqualBroadcast(const hxplatform::netlink::InterfaceEntry& entry) {
    return entry.family == AF_INET && (entry.flags & IFF_BROADCAST) && entry.hasBroadcast &&
           entry.broadcast.s_addr == entry.address.s_addr;
}

std::string getDefaultNetIfName() {
    std::vector<hxplatform::netlink::InterfaceEntry> entries;
    if (!hxplatform::netlink::listInterfaces(entries)) {
        HXLOG_ERROR("getDefaultNetIfName getifaddrs");
        return {};
    }
    const unsigned int upAndRunning = IFF_UP | IFF_RUNNING;
    for (const auto& entry : entries) {
        if (entry.family != AF_INET) continue;
        if ((entry.flags & upAndRunning) != upAndRunning) continue;
        if (hxplatform::netlink::addressText(entry) == "127.0.0.1") continue;
        if (isAddressEqualBroadcast(entry)) continue;
        return entry.name;
    }
    HXLOG_ERROR("getDefaultNetIfName empty");
    return {};
}

// Among the IPv4 entries named interfaceName, the first whose address shares the gateway's subnet
// under its own netmask fills address. An entry outside the subnet only logs and the walk
// continues, but an entry whose address cannot be printed stops the walk with false.
bool getIPAddressbyIfName(const std::string& interfaceName, const std::string& gateway,
                          std::string& address) {
    HXLOG_INFO("getIPAddressbyIfName interfaceName:%s, getwaIp %s", interfaceName.c_str(), gateway.c_str());
    std::vector<hxplatform::netlink::InterfaceEntry> entries;
    if (!hxplatform::netlink::listInterfaces(entries)) {
        HXLOG_ERROR("ip and subnetmast getifaddrs");
        return false;
    }
    for (const auto& entry : entries) {
        if (entry.family != AF_INET || entry.name != interfaceName) continue;
        const std::string own = hxplatform::netlink::addressText(entry);
        if (own.empty()) {
            HXLOG_ERROR("getnameinfo() failed: %s", std::strerror(errno));
            return false;
        }
        const std::string mask = ipv4Text(entry.netmask);
        if (isSameSubnet(gateway, own, mask)) {
            HXLOG_INFO("%s,getIPAddressbyIfName %s", interfaceName.c_str(), own.c_str());
            address = own;
            return true;
        }
        HXLOG_ERROR("%s,getIPAddressbyIfName %s not in same subnet", interfaceName.c_str(), own.c_str());
    }
    return false;
}

bool isSameSubnet(const std::string& first, const std::string& second, const std::string& mask) {
    const std::string main = networkText(first, mask);
    const std::string check = networkText(second, mask);
    HXLOG_INFO("mainNetwork:%s, checkNetwork:%s", main.c_str(), check.c_str());
    return !main.empty() && main == check;
}

std::string calculateNetworkAddress(const std::string& address, const std::string& mask) {
    std::string network = networkText(address, mask);
    HXLOG_INFO("calculateNetworkAddress:%s", network.c_str());
    return network;
}

// Depends on all three lookups succeeding, so with no gateway or no usable interface the subnet
// check fails and the result is "".
std::string getLocalIp() {
    const std::string gateway = getDefaultGateway();
    const std::string name = getDefaultNetIfName();
    std::string address;
    if (getIPAddressbyIfName(name, gateway, address)) return address;
    return {};
}

// Checks only the IPv4 addresses of the named interface for an exact text match, and an address
// text that cannot be printed ends the check with false.
bool hasInterfaceAddress(const std::string& interfaceName, const std::string& address) {
    std::vector<hxplatform::netlink::InterfaceEntry> entries;
    if (!hxplatform::netlink::listInterfaces(entries)) {
        HXLOG_ERROR("ip and subnetmast getifaddrs");
        return false;
    }
    for (const auto& entry : entries) {
        if (entry.family != AF_INET || entry.name != interfaceName) continue;
        const std::string own = hxplatform::netlink::addressText(entry);
        if (own.empty()) {
            HXLOG_ERROR("getnameinfo() failed: %s", std::strerror(errno));
            return false;
        }
        if (own == address) return true;
    }
    return false;
}

namespace {

// One UDP socket bound to 127.0.0.1 on a port the system chooses; its bound
// address is stored in `bound`. -1 on failure (nothing left open).
int boundLoopbackSocket(sockaddr_storage& bound, socklen_t& boundLength) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* results = nullptr;
    // Port "0" lets the system pick the port, and getaddrinfo succeeding guarantees that results
    // holds at least one entry.
    if (getaddrinfo("127.0.0.1", "0", &hints, &results) != 0) return -1;
    int fd = socket(results->ai_family, results->ai_socktype | SOCK_CLOEXEC, results->ai_protocol);
    const int on = 1;
    boundLength = sizeof(bound);
    // getsockname fetches the chosen port, which the peer socket later needs to connect. When
    // socket() itself fails, fd is already -1 and the other calls are skipped.
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
                    bind(fd, results->ai_addr, results->ai_addrlen) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(results);
    return fd;
}

int64_t socketPair(bool connectBoth) {
    sockaddr_storage firstAddress{};
    sockaddr_storage secondAddress{};
    socklen_t firstLength = 0;
    socklen_t secondLength = 0;
    const int first = boundLoopbackSocket(firstAddress, firstLength);
    if (first < 0) return -1;
    const int second = boundLoopbackSocket(secondAddress, secondLength);
    if (second < 0) {
        close(first);
        return -1;
    }
    // Connecting a UDP socket only fixes its default peer and filters what it receives. The
    // one-way pair leaves the second socket able to receive from any sender.
    if (connect(first, reinterpret_cast<sockaddr*>(&secondAddress), secondLength) != 0 ||
        (connectBoth && connect(second, reinterpret_cast<sockaddr*>(&firstAddress), firstLength) != 0)) {
        close(first);
        close(second);
        return -1;
    }
    // Packs the first descriptor into the high half and the second into the low half, so
    // descriptors 5 and 6 give 21474836486. The cast through uint32_t keeps sign extension out of
    // the high half.
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(first)) << 32) |
                                static_cast<uint32_t>(second));
}

}  // namespace

int64_t createUdpSocketPair() {
    return socketPair(false);
}

int64_t createConnectedUdpSocketPair() {
    return socketPair(true);
}

bool isProcessRunning(const std::string& /*name*/) {
    return true;
}

// CLOCK_MONOTONIC does not jump with wall-clock changes, and the division truncates to whole
// milliseconds.
uint64_t getSteadyTimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    return ns / 1000000ull;
}

// Seeds a new generator from the device on every call and returns its first output, so successive
// values do not share a sequence.
uint32_t getRandom() {
    std::random_device device("/dev/urandom");
    std::mt19937 generator(device());
    std::uniform_int_distribution<uint32_t> distribution(0, UINT32_MAX);
    return distribution(generator);
}

// ---------------------------------------------------------------------------
// Patterns.

bool isDomainMatch(const std::string& pattern, const std::string& domain) {
    // Without a '*', the pattern must equal the domain or be its leading labels, so "a.b" matches
    // "a.b.c" but not "a.bc" or "x.a.b".
    if (pattern == domain) return true;
    if (pattern.find('*') == std::string::npos) {
        return domain.size() > pattern.size() && domain.compare(0, pattern.size(), pattern) == 0 &&
               domain[pattern.size()] == '.';
    }
    // A '*' label stands for exactly one label; the others compare exactly.
    const std::vector<std::string> patternLabels = splitByChar(pattern, '.');
    const std::vector<std::string> domainLabels = splitByChar(domain, '.');
    if (patternLabels.size() != domainLabels.size()) return false;
    for (size_t i = 0; i < patternLabels.size(); ++i) {
        if (patternLabels[i] != "*" && patternLabels[i] != domainLabels[i]) return false;
    }
    return true;
}

namespace {

// p and n point at the first characters; the texts are compared from their
// ends towards their starts.
template <typename Char>
bool matchFromEnd(const Char* p, size_t pLen, const Char* n, size_t nLen) {
    // An empty pattern matches anything, and an empty name is matched only by the single pattern
    // "*".
    if (pLen == 0) return true;
    if (nLen == 0) return pLen == 1 && p[0] == Char('*');
    size_t pi = pLen;  // pattern characters not yet matched
    size_t ni = nLen;  // name characters not yet matched
    while (pi > 0) {
        // The name ran out before the pattern did, so only a lone leading '*' can still match
        // nothing.
        if (ni == 0) return pi == 1 && p[0] == Char('*');
        const Char c = p[pi - 1];
        if (c == Char('*')) {
            if (pi == 1) return true;  // nothing in front of the '*'
            // The pattern before the '*' against the first k unmatched name
            // characters, longest first.
            for (size_t k = ni; k >= 1; --k) {
                if (matchFromEnd(p, pi - 1, n, k)) return true;
            }
            return false;
        }
        if (c != n[ni - 1]) return false;
        --pi;
        --ni;
    }
    return true;  // the start of the name is not anchored
}

template <typename Char>
bool matchLastPointers(const Char* patternLast, size_t patternLength, const Char* nameLast,
                       size_t nameLength) {
    if (patternLength == 0) return true;
    // Converts the last-character pointers into first-character pointers. An empty name keeps its
    // pointer, which matchFromEnd never dereferences when the length is 0.
    const Char* pattern = patternLast - (patternLength - 1);
    const Char* name = nameLength ? nameLast - (nameLength - 1) : nameLast;
    return matchFromEnd(pattern, patternLength, name, nameLength);
}

}  // namespace

bool wildcardMatch(const char* patternLast, size_t patternLength, const char* nameLast, size_t nameLength) {
    return matchLastPointers(patternLast, patternLength, nameLast, nameLength);
}

bool wildcardMatchWide(const char32_t* patternLast, size_t patternLength, const char32_t* nameLast,
                       size_t nameLength) {
    return matchLastPointers(patternLast, patternLength, nameLast, nameLength);
}

}  // namespace hxproxy

// Network and string utilities (the netns part is in
// commonNetnsTest.cpp).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/common.h"
#include "platform/netlink/netlink.h"

namespace hxproxy {
namespace {

// The address is a host-order number: 0x0A010203 holds the bytes 0A, 01, 02, 03 and prints as
// 10.1.2.3.
TEST(Common, AddressTexts) {
    EXPECT_EQ(ipToString(0x0A010203u), "10.1.2.3");
    EXPECT_EQ(ipToString(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(ipToString(0), "0.0.0.0");
    // An IPv4-mapped IPv6 address: ten zero bytes, two 0xff bytes, then the IPv4 bytes 1, 2, 3, 4.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    uint32_t expected;
    // expected holds the tail bytes in memory order, so getV4MappedAddress must return them with
    // no byte swap.
    std::memcpy(&expected, mapped + 12, 4);
    EXPECT_EQ(getV4MappedAddress(mapped), expected);
    EXPECT_EQ(formatAddressTail(mapped), "4.3.2.1");
}

TEST(Common, IsValidIp) {
    // Both families are accepted. Truncated, out-of-range, colon-only and space-prefixed texts are
    // rejected.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.0.0.1", true}, {"255.255.255.255", true}, {"::1", true},
        {"fe80::1", true},  {"::ffff:1.2.3.4", true},  {"", false},
        {"1.2.3", false},   {"1.2.3.256", false},      {"abc", false},
        {"1:2", false},     {" 1.2.3.4", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidIp(text), valid) << text;
}

TEST(Common, IsPrivateIpv4) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"192.168.1.1", true},
        {"192.169.1.1", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"11.0.0.1", false},
        {"8.8.8.8", false},
        {"not an ip", false},
        {"", false},
        // IPv6 texts are valid addresses but never private IPv4, and never throw.
        {"::1", false},
        {"fe80::1", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const auto& [text, privateIp] : cases) EXPECT_EQ(isPrivateIpv4(text), privateIp) << text;
}

TEST(Common, NumbersAndNames) {
    EXPECT_EQ(intToString(-42), "-42");
    // The most negative 32-bit value must print all of its digits with the sign.
    EXPECT_EQ(intToString(INT32_MIN), "-2147483648");
    // Any character that is not a hex digit maps to 0, the same value as '0'.
    const std::vector<std::pair<char, int>> hex = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},
                                                   {'A', 10}, {'F', 15}, {'g', 0},  {' ', 0}};
    for (const auto& [c, v] : hex) EXPECT_EQ(hexDigitValue(c), v) << c;
    // Names are case-sensitive: "TCP" gives 0, like an unknown name.
    const std::vector<std::pair<std::string, int>> protocols = {
        {"tcp", 6}, {"udp", 17}, {"TCP", 0}, {"icmp", 0}, {"", 0}};
    for (const auto& [name, p] : protocols) EXPECT_EQ(protocolFromName(name), p) << name;
}

TEST(Common, Percent) {
    // Results round to the nearest whole percent with halves away from zero: 1/8 is 12.5 and gives
    // 13, while -1/8 gives -13. A zero divisor gives 0, and results are not capped at 100 (7/2
    // gives 350).
    const std::vector<std::tuple<int32_t, int32_t, int32_t>> cases = {
        {1, 3, 33}, {2, 3, 67}, {1, 8, 13}, {5, 0, 0}, {0, 5, 0}, {3, 3, 100}, {-1, 8, -13}, {7, 2, 350},
    };
    for (const auto& [a, b, r] : cases) EXPECT_EQ(percent(a, b), r) << a << "/" << b;
}

TEST(Common, LowerTrimAndBaseName) {
    // toLower changes its argument in place and also returns the result.
    std::string s = "AbC.EXE";
    EXPECT_EQ(toLower(s), "abc.exe");
    EXPECT_EQ(s, "abc.exe");
    const std::vector<std::pair<std::string, std::string>> base = {
        {"C:\\Games\\Foo.EXE", "foo.exe"}, {"Foo.EXE", "foo.exe"}, {"", ""}, {"dir\\", ""}, {"a/B", "a/b"}};
    for (const auto& [path, name] : base) EXPECT_EQ(getLowerBaseName(path), name) << path;
    const std::vector<std::pair<std::string, std::string>> trims = {
        {"  a b  ", "a b"}, {"", ""}, {"   ", ""}, {"\ta\t", "\ta\t"}, {"x", "x"}};
    // The structured binding copies each pair, so trim can change `in` without touching the const
    // cases.
    for (auto [in, out] : trims) {
        EXPECT_EQ(trim(in), out);
        EXPECT_EQ(in, out);
    }
}

using Pieces = std::vector<std::string>;

TEST(Common, Split) {
    // split trims each piece, drops empty ones, and treats a multi-character delimiter as one
    // unit.
    const std::vector<std::tuple<std::string, std::string, Pieces>> cases = {
        {"a, b ,c", ",", {"a", "b", "c"}},
        {"a,,b,", ",", {"a", "b"}},
        {" , ", ",", {}},
        {"a::b", "::", {"a", "b"}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
    };
    for (const auto& [text, delimiter, pieces] : cases) EXPECT_EQ(split(text, delimiter), pieces) << text;
}

TEST(Common, SplitByChar) {
    // Empty pieces inside the text and at its start are kept, but a trailing one is dropped: "a."
    // gives {"a"} and "." gives {""}.
    const std::vector<std::pair<std::string, Pieces>> cases = {
        {"a.b.c", {"a", "b", "c"}},
        {"a..b", {"a", "", "b"}},
        {".a", {"", "a"}},
        {"a.", {"a"}},
        {"", {}},
        {".", {""}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(splitByChar(text, '.'), pieces) << text;
}

TEST(Common, SplitSkipEmpty) {
    Pieces out = {"keep"};
    // Results are appended after what out already holds, and pieces are not trimmed, so " b "
    // stays as it is.
    splitSkipEmpty(",a,, b ,", ',', out);
    EXPECT_EQ(out, (Pieces{"keep", "a", " b "}));
}

TEST(Common, SplitHostPort) {
    using P = std::pair<std::string, std::string>;
    // Exactly one colon is needed, and both sides must be non-empty after trimming. Any other
    // input gives a pair of empty strings.
    const std::vector<std::pair<std::string, P>> cases = {
        {"10.0.0.1:80", {"10.0.0.1", "80"}},
        {"host : 443", {"host", "443"}},
        {"a:b:c", {}},
        {"10.0.0.1", {}},
        {"10.0.0.1:", {}},
        {"  :80", {}},
        {"", {}},
    };
    for (const auto& [text, pair] : cases) EXPECT_EQ(splitHostPort(text), pair) << text;
}

TEST(Common, DirectoryAndConstants) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(getCurrentDirectory(), cwd);
    EXPECT_EQ(emptyNetworkString(), "");
    // Any name is reported as running.
    EXPECT_TRUE(isProcessRunning("anything"));
}

TEST(Common, ResolveHost) {
    const auto local = resolveHostIpv4("localhost");
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local.front(), "127.0.0.1");
    // A numeric IPv4 text comes back as itself. An empty host gives an empty list and an empty
    // string.
    EXPECT_EQ(resolveFirstHostIpv4("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(resolveHostIpv4("10.1.2.3"), (Pieces{"10.1.2.3"}));
    EXPECT_TRUE(resolveHostIpv4("").empty());
    EXPECT_EQ(resolveFirstHostIpv4(""), "");
}

TEST(Common, Subnets) {
    const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
        {"192.168.1.1", "192.168.1.200", "255.255.255.0", true},
        {"192.168.1.1", "192.168.2.1", "255.255.255.0", false},
        {"192.168.1.1", "192.168.2.1", "255.255.0.0", true},
        {"10.0.0.1", "11.0.0.1", "0.0.0.0", true},
        {"bad", "10.0.0.1", "255.0.0.0", false},
    };
    for (const auto& [a, b, mask, same] : cases) EXPECT_EQ(isSameSubnet(a, b, mask), same) << a << " " << b;
    EXPECT_EQ(calculateNetworkAddress("192.168.1.77", "255.255.255.0"), "192.168.1.0");
    EXPECT_EQ(calculateNetworkAddress("10.20.30.40", "255.240.0.0"), "10.16.0.0");
}

TEST(Common, BroadcastEqualsAddress) {
    // True only when IFF_BROADCAST is set, hasBroadcast is true and the broadcast equals the
    // address. Each later check removes one of those conditions.
    hxplatform::netlink::InterfaceEntry e;
    e.family = AF_INET;
    e.flags = IFF_BROADCAST;
    e.address.s_addr = htonl(0x0A000001);
    EXPECT_FALSE(isAddressEqualBroadcast(e));  // no broadcast address
    e.hasBroadcast = true;
    e.broadcast = e.address;
    EXPECT_TRUE(isAddressEqualBroadcast(e));
    e.flags = 0;
    EXPECT_FALSE(isAddressEqualBroadcast(e));
    e.flags = IFF_BROADCAST;
    e.broadcast.s_addr = htonl(0x0A0000FF);
    EXPECT_FALSE(isAddressEqualBroadcast(e));
}

// The pair packs two descriptors into one int64: the first in the high 32 bits, the second in the
// low 32 bits. The unsigned cast keeps the shift from sign-extending.
int highFd(int64_t pair) {
    return static_cast<int>(static_cast<uint64_t>(pair) >> 32);
}
int lowFd(int64_t pair) {
    return static_cast<int>(static_cast<uint64_t>(pair) & 0xFFFFFFFFu);
}

TEST(Common, UdpSocketPair) {
    const int64_t pair = createUdpSocketPair();
    // -1 means creation failed.
    ASSERT_NE(pair, -1);
    const int first = highFd(pair);
    const int second = lowFd(pair);
    EXPECT_NE(first, second);
    // first is connected to second, so it can send without an address.
    ASSERT_EQ(send(first, "ping", 4, 0), 4);
    char buf[8] = {};
    ASSERT_EQ(recv(second, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "ping");
    // The second is not connected: it cannot send without an address.
    EXPECT_LT(send(second, "x", 1, MSG_DONTWAIT), 0);
    close(first);
    close(second);
}

TEST(Common, ConnectedUdpSocketPair) {
    const int64_t pair = createConnectedUdpSocketPair();
    ASSERT_NE(pair, -1);
    const int first = highFd(pair);
    const int second = lowFd(pair);
    // In the connected variant, second can also send straight to first.
    ASSERT_EQ(send(second, "pong", 4, 0), 4);
    char buf[8] = {};
    ASSERT_EQ(recv(first, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "pong");
    close(first);
    close(second);
}

TEST(Common, ClockAndRandom) {
    const uint64_t a = getSteadyTimeMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t b = getSteadyTimeMs();
    // 19 ms allows for millisecond rounding of a 20 ms sleep. The 5000 ms cap catches a clock
    // reading that is far off.
    EXPECT_GE(b - a, 19u);
    EXPECT_LT(b - a, 5000u);
    // 16 draws of a uniform 32-bit value are not all equal.
    const uint32_t first = getRandom();
    bool differs = false;
    // differs accumulates with OR, so a single different draw among the 16 is enough.
    for (int i = 0; i < 16; ++i) differs |= getRandom() != first;
    EXPECT_TRUE(differs);
}

TEST(Common, IsDomainMatch) {
    // A plain pattern matches the domain itself or any longer domain it prefixes at a dot ("a.b"
    // matches "a.b.c" but not "a.bc"). "*" stands for exactly one label. Empty matches only empty.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"a.b", "a.b", true},
        {"a.b", "a.b.c", true},
        {"b.c", "a.b.c", false},
        {"a.b", "a.bc", false},
        {"*.b.c", "a.b.c", true},
        {"*.b.c", "b.c", false},
        {"*.b.c", "x.y.b.c", false},
        {"a.*.c", "a.zz.c", true},
        {"a.*.c", "a.zz.d", false},
        {"", "", true},
        {"", "a", false},
        {"a.b", "", false},
    };
    for (const auto& [pattern, domain, match] : cases)
        EXPECT_EQ(isDomainMatch(pattern, domain), match) << pattern << " " << domain;
}

// wildcardMatch takes a pointer to the last character plus a length for both texts; wm adapts two
// std::strings to that form.
bool wm(const std::string& pattern, const std::string& name) {
    return wildcardMatch(pattern.data() + pattern.size() - 1, pattern.size(), name.data() + name.size() - 1,
                         name.size());
}

bool wmWide(const std::u32string& pattern, const std::u32string& name) {
    return wildcardMatchWide(pattern.data() + pattern.size() - 1, pattern.size(),
                             name.data() + name.size() - 1, name.size());
}

// Matching is case-sensitive and the start is not anchored ("exe" matches "game.exe"). "?" is a
// literal, and "*" matches empty while "**" does not.
TEST(Common, WildcardMatch) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"*.exe", "game.exe", true},
        {"game*", "mygame.exe", true},  // the start is not anchored
        {"**ab", "ab", false},
        {"", "anything", true},
        {"", "", true},
        {"*", "", true},
        {"a", "", false},
        {"**", "", false},
        {"exe", "game.exe", true},
        {"EXE", "game.exe", false},
        {"g*e.exe", "game.exe", true},
        {"g*x.exe", "game.exe", false},
        {"*game.exe", "game.exe", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"toolong.exe", "g.exe", false},
        {"?", "a", false},
    };
    for (const auto& [pattern, name, match] : cases) {
        EXPECT_EQ(wm(pattern, name), match) << pattern << " " << name;
        // Each character is widened to char32_t, so the wide matcher must give the same answer as
        // the narrow one for every case.
        std::u32string wp(pattern.begin(), pattern.end());
        std::u32string wn(name.begin(), name.end());
        EXPECT_EQ(wmWide(wp, wn), match) << pattern << " " << name;
    }
}

}  // namespace
}  // namespace hxproxy

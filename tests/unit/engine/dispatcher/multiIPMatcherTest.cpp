/*
 * Tests MultiIPMatcher, which answers whether a routing context's source or destination address
 * falls in a list of addresses, networks and "geoip:" country entries. Plain entries are answered
 * from parsed sets. Country decisions are looked up in the process-wide GeoIP holder, and some of
 * them are remembered in learned sets whose sizes the tests read back and whose growth is capped.
 * The GeoIpMatcher fixture writes two small databases once per suite and reloads the primary one
 * before each case, because one case switches the holder to other databases. The last case checks
 * the holder's never-loaded state in a freshly started child process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/dispatcher/router/multiIPMatcher.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/mmdbAdapter.h"
#include "engine/divert/singleMmdbAdapterWrapper.h"
#include "engine/log/singleton.h"
#include "engine/tun/exception.h"
#include "tests/support/mmdbFixture.h"

namespace {

using dispatcher::Direction;
using dispatcher::MultiIPMatcher;
using dispatcher::RoutingContext;

// Every matcher reads this one shared holder, so a database loaded here stays in place for all
// later cases in the same process.
hxproxy::SingleMmdbAdapterWrapper& geoip() {
    return *hxproxy::Singleton<hxproxy::SingleMmdbAdapterWrapper>::instance();
}

// Only dstAddr and ignoreMask are set, so this helper suits destination matchers; the source
// address stays empty.
bool matches(const MultiIPMatcher& matcher, const std::string& address, uint32_t ignore = 0) {
    RoutingContext context;
    context.dstAddr = address;
    context.ignoreMask = ignore;
    return matcher.Apply(context);
}

TEST(MultiIPMatcher, AddressesAndNetworks) {
    struct Case {
        std::vector<std::string> entries;
        const char* address;
        bool expected;
    } cases[] = {
        {{"10.0.0.0/8", "10.0.0.0/16"}, "10.200.0.1", true},
        // The first entry of a network number stays.
        {{"10.0.0.0/16", "10.0.0.0/8"}, "10.200.0.1", false},
        {{"10.0.0.0/16", "10.0.0.0/8"}, "10.0.9.1", true},
        // The last IPv6 entry of a network replaces the earlier ones.
        {{"2001:db8::/32", "2001:db8::/48"}, "2001:db8:1::1", false},
        {{"2001:db8::/32", "2001:db8::/48"}, "2001:db8::1", true},
        {{"2001:db8::/48", "2001:db8::/32"}, "2001:db8:1::1", true},
        {{"10.1.2.3/8"}, "10.9.9.9", true},
        {{"10.1.2.3/8"}, "11.1.2.3", false},
        {{"192.168.1.0:255.255.255.0"}, "192.168.1.77", true},
        {{"192.168.1.0:255.255.255.0"}, "192.168.2.77", false},
        {{"192.168.1.5"}, "192.168.1.5", true},
        {{"192.168.1.5"}, "192.168.1.6", false},
        {{"1.2.3.4/abc"}, "1.2.3.4", true},
        {{"1.2.3.4/abc"}, "1.2.3.5", false},
        {{"1.2.3.4/33"}, "1.2.3.4", true},
        {{"1.2.3.4/33"}, "1.2.3.5", false},
        {{" 10.0.0.0 / 8 "}, "10.3.3.3", true},
        {{"0.0.0.0/0"}, "1.2.3.4", false},
        {{"0.0.0.0/0"}, "0.0.0.0", false},
        {{"0.0.0.0/8"}, "0.1.2.3", false},
        {{"172.16.0.0/12", "10.0.0.0/8"}, "172.31.255.255", true},
        {{"172.16.0.0/12", "10.0.0.0/8"}, "172.32.0.0", false},
        {{"1.2.3.4/1"}, "127.255.0.1", true},
        {{"1.2.3.4/1"}, "128.0.0.1", false},
        // A mask with holes matches what the probes from /32 down accept.
        {{"10.0.0.0:255.0.255.0"}, "10.0.0.7", true},
        {{"10.0.0.0:255.0.255.0"}, "10.5.0.7", true},  // the /12 probe
        {{"10.0.0.0:255.0.255.0"}, "10.128.0.7", false},
        {{"fe80::1"}, "fe80::1", true},
        {{"fe80::1"}, "fe80::2", false},
        {{"::/0"}, "2001:db8::1", true},
        {{"::/0"}, "10.0.0.1", false},
        {{"10.0.0.0/8"}, "::ffff:10.0.0.1", false},
        {{"::ffff:10.0.0.0/104"}, "::ffff:10.0.0.1", true},
        {{"", "10.0.0.1"}, "10.0.0.1", true},
        {{}, "10.0.0.1", false},
        // Texts that are no address answer false instead of throwing.
        {{"10.0.0.0/8"}, "", false},
        {{"10.0.0.0/8"}, "10.0.0", false},
        {{"10.0.0.0/8"}, "10.0.0.1:80", false},
        {{"2001:db8::/32"}, "2001:db8::zz", false},
    };
    for (const Case& c : cases) {
        const MultiIPMatcher matcher(c.entries, Direction::Destination);
        std::string list;
        // The joined entry list goes into each failure message so a failing row can be told apart.
        for (const auto& e : c.entries) list += e + " ";
        EXPECT_EQ(matches(matcher, c.address), c.expected) << list << "-> " << c.address;
        // Asking again answers the same from the learned sets.
        EXPECT_EQ(matches(matcher, c.address), c.expected) << list << "-> " << c.address;
    }
    EXPECT_EQ(MultiIPMatcher({"10.1.2.3/8", "10.200.0.0/8"}, Direction::Destination).v4NetCount(), 1u);
    EXPECT_EQ(MultiIPMatcher({"0.0.0.0/0", "0.0.0.0/8", "1.1.1.1"}, Direction::Destination).v4NetCount(), 0u);
}

TEST(MultiIPMatcher, DirectionAndIgnoreBits) {
    const MultiIPMatcher destination({"10.0.0.0/8"}, Direction::Destination);
    const MultiIPMatcher source({"10.0.0.0/8"}, Direction::Source);
    RoutingContext context;
    context.srcAddr = "10.1.1.1";
    context.dstAddr = "192.0.2.1";
    EXPECT_FALSE(destination.Apply(context));
    EXPECT_TRUE(source.Apply(context));
    // Bit 0x008 makes the destination matcher answer true whatever the address; the next check
    // shows it does not touch the source matcher.
    context.ignoreMask = 0x008;
    EXPECT_TRUE(destination.Apply(context));
    context.srcAddr = "192.0.2.2";
    EXPECT_FALSE(source.Apply(context));
    // Replacing the mask with 0x004 forces the source matcher instead and removes the override on
    // the destination matcher.
    context.ignoreMask = 0x004;
    EXPECT_TRUE(source.Apply(context));
    EXPECT_FALSE(destination.Apply(context));
}

TEST(MultiIPMatcher, BadEntriesRaiseTheParsersErrors) {
    // Returns the text of whatever std::exception construction throws, or "no error", so each row
    // compares messages.
    auto message = [](const std::vector<std::string>& entries) -> std::string {
        try {
            MultiIPMatcher matcher(entries, Direction::Destination);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    for (const char* text :
         {"300.1.1.1", "1.2.3.4/", "/", "//8", "10.0.0.1:x.y", "host.example", "1.2.3.4:"}) {
        // rfind starting at 0 tests for a prefix: each malformed IPv4 text, a host name included,
        // must fail with an "ipv4_exception: " message.
        EXPECT_EQ(message({text}).rfind("ipv4_exception: ", 0), 0u) << text << ": " << message({text});
    }
    EXPECT_EQ(message({"a:b:c"}).rfind("ipv6_exception: ", 0), 0u) << message({"a:b:c"});
    // An IPv6 prefix above 128 is reported by the route parser with the whole entry text.
    EXPECT_EQ(message({"fe80::1/129"}), "route_error: route : bad prefix length : fe80::1/129");
    EXPECT_NE(message({"fe80::1/x"}).find("prefix length"), std::string::npos) << message({"fe80::1/x"});
    // Country entries with an empty code, with or without "!", are accepted at construction.
    EXPECT_EQ(message({"geoip:", "geoip:!", "10.0.0.1"}), "no error");
}

// Addresses answered by plain hosts and networks, matching or not, leave every learned set empty,
// so only country decisions are recorded.
TEST(MultiIPMatcher, HostsAndNetworksAreNotRemembered) {
    const MultiIPMatcher matcher({"10.0.0.0/8", "10.9.9.9", "2001:db8::/32"}, Direction::Destination);
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(matches(matcher, "10.0.0." + std::to_string(i)));
        EXPECT_TRUE(matches(matcher, "2001:db8::" + std::to_string(i)));
        EXPECT_FALSE(matches(matcher, "11.0.0." + std::to_string(i)));
    }
    const auto sizes = matcher.learnedSizes();
    EXPECT_EQ(sizes.v4Hosts + sizes.v4Misses + sizes.v6Hosts + sizes.v6Misses, 0u);
}

// GeoIP: databases written at test time, one per suite run.
class GeoIpMatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char templ[] = "/tmp/hx-dispatcher-geo-XXXXXX";
        s_dir = mkdtemp(templ);
        s_primary = s_dir + "/primary.mmdb";
        s_other = s_dir + "/other.mmdb";
        using hxtest::encodeCountry;
        hxtest::writeMmdb(HX_MMDB_WRITER, s_primary,
                          {{"1.0.0.0/16", encodeCountry("CN", 0x21)},
                           {"2.0.0.0/16", encodeCountry("US", 0x5a)},
                           {"3.0.0.0/16", encodeCountry("CN.SH", 0x13)},
                           {"2001:db8:1::/48", encodeCountry("CN", 0x21)},
                           {"2001:db8:2::/48", encodeCountry("US", 0x44)},
                           {"2001:db8:3::/48", encodeCountry("CN.SH", 0x44)}});
        hxtest::writeMmdb(HX_MMDB_WRITER, s_other, {{"9.0.0.0/16", encodeCountry("JP", 0x33)}});
    }
    // The error_code overload reports failure through its argument instead of throwing during
    // teardown.
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    }
    // Reloading before each case undoes the switches that DecidedAddressesOutliveADatabaseChange
    // makes to the shared holder.
    void SetUp() override { geoip().load(s_primary); }

    static std::string s_dir;
    static std::string s_primary;
    static std::string s_other;
};
// Each static member needs one definition outside the class.
std::string GeoIpMatcher::s_dir;
std::string GeoIpMatcher::s_primary;
std::string GeoIpMatcher::s_other;

TEST_F(GeoIpMatcher, IncludedExcludedAndWildcardCountries) {
    // Precondition that the primary database is loaded and readable; without it every row would
    // fail for the same reason.
    ASSERT_EQ(geoip().lookupCountry("1.0.0.1"), "CN");
    // Codes compare case-sensitively, and an address with no country counts as "null", so it
    // passes "!CN". "*" covers only one-label codes and "*.*" covers two. On IPv4 "CN" also covers
    // "CN.SH", while IPv6 codes compare exactly.
    struct Case {
        std::vector<std::string> entries;
        const char* address;
        bool expected;
    } cases[] = {
        {{"geoip:CN"}, "1.0.0.1", true},
        {{"geoip:CN"}, "3.0.0.1", true},  // CN.SH is within CN
        {{"geoip:CN"}, "2.0.0.1", false},
        {{"geoip:CN"}, "8.8.8.8", false},
        {{"geoip:cn"}, "1.0.0.1", false},
        {{"geoip:!CN"}, "1.0.0.1", false},
        {{"geoip:!CN"}, "3.0.0.1", false},
        {{"geoip:!CN"}, "2.0.0.1", true},
        {{"geoip:!CN"}, "8.8.8.8", true},  // unknown: "null"
        {{"geoip:!CN", "geoip:!null"}, "8.8.8.8", false},
        {{"geoip:null"}, "8.8.8.8", true},
        {{"geoip:null"}, "1.0.0.1", false},
        {{"geoip:*"}, "1.0.0.1", true},
        {{"geoip:*"}, "8.8.8.8", true},
        {{"geoip:*"}, "3.0.0.1", false},  // two labels
        {{"geoip:*.*"}, "3.0.0.1", true},
        {{"geoip:*"}, "2001:db8:1::1", false},
        {{"geoip:CN"}, "2001:db8:1::1", true},
        {{"geoip:CN"}, "2001:db8:3::1", false},  // IPv6 codes compare exactly
        {{"geoip:!CN"}, "2001:db8:1::1", false},
        {{"geoip:!CN"}, "2001:db8:2::1", true},
        {{"geoip:!CN"}, "2001:db8:9::1", true},
        {{"geoip:US", "geoip:!US"}, "2.0.0.1", true},  // inclusion first
        {{"geoip:CN", "10.0.0.0/8"}, "10.1.1.1", true},
        {{"geoip:"}, "1.0.0.1", false},
    };
    // Each row is asked twice, the second time after the first answer may have been recorded.
    for (const Case& c : cases) {
        const MultiIPMatcher matcher(c.entries, Direction::Destination);
        std::string list;
        for (const auto& e : c.entries) list += e + " ";
        EXPECT_EQ(matches(matcher, c.address), c.expected) << list << "-> " << c.address;
        EXPECT_EQ(matches(matcher, c.address), c.expected) << list << "-> " << c.address << " again";
    }
}

TEST_F(GeoIpMatcher, DecidedAddressesOutliveADatabaseChange) {
    // Both matchers are const, yet they record decisions, so the learned sets change behind the
    // const interface.
    const MultiIPMatcher included({"geoip:CN"}, Direction::Destination);
    const MultiIPMatcher excluded({"geoip:!CN"}, Direction::Destination);
    EXPECT_TRUE(matches(included, "1.0.0.1"));
    EXPECT_TRUE(matches(included, "2001:db8:1::1"));
    EXPECT_FALSE(matches(excluded, "1.0.0.2"));
    EXPECT_FALSE(matches(excluded, "2001:db8:1::2"));
    EXPECT_FALSE(matches(included, "2.0.0.1"));  // no exclusion: not remembered
    const auto sizes = excluded.learnedSizes();
    EXPECT_EQ(sizes.v4Misses, 1u);
    EXPECT_EQ(sizes.v6Misses, 1u);
    EXPECT_EQ(included.learnedSizes().v4Hosts, 1u);

    // Whether the adapter pointer stays the same shows whether a load replaced it.
    auto before = geoip().adapter();
    geoip().load(s_primary);  // the same path: nothing happens
    EXPECT_EQ(geoip().adapter(), before);
    geoip().load(s_other);
    ASSERT_NE(geoip().adapter(), before);
    ASSERT_EQ(geoip().lookupCountry("1.0.0.1"), "");
    EXPECT_EQ(geoip().loadedPath(), s_other);

    EXPECT_TRUE(matches(included, "1.0.0.1"));
    EXPECT_TRUE(matches(included, "2001:db8:1::1"));
    EXPECT_FALSE(matches(excluded, "1.0.0.2"));
    EXPECT_FALSE(matches(excluded, "2001:db8:1::2"));
    // Undecided addresses see the new database.
    EXPECT_FALSE(matches(included, "1.0.0.3"));
    EXPECT_TRUE(matches(excluded, "1.0.0.4"));

    // A database that fails to open is kept, and finds nothing.
    geoip().load(s_dir + "/missing.mmdb");
    // A failed open still replaces the adapter: the holder reports itself initialised and holds an
    // adapter that is not open.
    EXPECT_TRUE(geoip().isInitialized());
    ASSERT_NE(geoip().adapter(), nullptr);
    EXPECT_FALSE(geoip().adapter()->isOpen());
    EXPECT_TRUE(matches(excluded, "2.0.0.9"));
}

TEST_F(GeoIpMatcher, LearnedSetsStayWithinTheirCap) {
    // The third argument caps each learned set at 4 entries.
    const MultiIPMatcher matcher({"geoip:!US"}, Direction::Destination, 4);
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        // 8.8.8.x and 2001:db8:9::x have no country and pass "geoip:!US", while 2.0.0.x and
        // 2001:db8:2::x are US and fail it, so all four learned sets keep receiving decisions.
        EXPECT_TRUE(matches(matcher, "8.8.8." + n));
        EXPECT_FALSE(matches(matcher, "2.0.0." + n));
        EXPECT_TRUE(matches(matcher, "2001:db8:9::" + n));
        EXPECT_FALSE(matches(matcher, "2001:db8:2::" + n));
        const auto sizes = matcher.learnedSizes();
        // The cap must hold after every single step, not just at the end.
        ASSERT_LE(sizes.v4Hosts, 4u);
        ASSERT_LE(sizes.v4Misses, 4u);
        ASSERT_LE(sizes.v6Hosts, 4u);
        ASSERT_LE(sizes.v6Misses, 4u);
    }
    const auto sizes = matcher.learnedSizes();
    // The sets still hold entries after 50 rounds, so keeping to the cap does not leave them
    // empty.
    EXPECT_GT(sizes.v4Hosts, 0u);
    EXPECT_GT(sizes.v4Misses, 0u);
    EXPECT_GT(sizes.v6Hosts, 0u);
    EXPECT_GT(sizes.v6Misses, 0u);
}

TEST_F(GeoIpMatcher, ConcurrentApplyOverRandomAddresses) {
    // The entries mix networks, one inclusion and one exclusion; each generated address's expected
    // answer follows from which entry covers it.
    const MultiIPMatcher matcher(
        {"192.168.0.0/16", "172.16.0.0/12", "2001:db8:f::/48", "geoip:CN", "geoip:!US"},
        Direction::Destination);
    // Eight threads of 25000 lookups each make 200000 concurrent Apply calls on one const matcher.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25000;
    std::atomic<int> wrong{0};
    std::atomic<size_t> peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread makes each thread's address stream repeat from run to run.
            std::mt19937 random(1234 + t);
            char text[INET6_ADDRSTRLEN];
            for (int i = 0; i < kPerThread; ++i) {
                const uint32_t r = random();
                // Kinds 0 to 5 pick IPv4 addresses and kinds 6 and 7 pick IPv6 ones.
                const int kind = static_cast<int>(r % 8);
                bool expected = true;
                if (kind < 6) {
                    static const uint32_t kBases[] = {0x01000000, 0x02000000, 0x03000000,
                                                      0xC0A80000, 0xAC100000, 0};
                    static const uint32_t kSpans[] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFF, 0xFFFFFFFF};
                    uint32_t address = kBases[kind] + (random() & kSpans[kind]);
                    // A kind-5 address in 0.x to 3.x is moved to 128.x to 131.x by setting its top
                    // bit, so it cannot land in the three country networks.
                    if (kind == 5 && (address >> 24) <= 3)
                        address |= 0x80000000;  // stay out of the countries
                    const in_addr a{htonl(address)};
                    inet_ntop(AF_INET, &a, text, sizeof(text));
                    // Only the US network fails. CN and CN.SH pass "geoip:CN", the two private
                    // networks match directly, and an address with no country passes "geoip:!US".
                    expected = kind != 1;
                } else {
                    in6_addr a{};
                    // The address is 2001:db8:N:: with N in byte 5 and random low 48 bits. N = 1
                    // is CN, 2 is US, 0xf is the listed network and 9 has no country, so only N =
                    // 2 is expected to fail.
                    a.s6_addr[0] = 0x20;
                    a.s6_addr[1] = 0x01;
                    a.s6_addr[2] = 0x0d;
                    a.s6_addr[3] = 0xb8;
                    static const uint8_t kNets[] = {1, 2, 0xf, 9};
                    const uint8_t net = kNets[random() % 4];
                    a.s6_addr[5] = net;
                    for (int b = 10; b < 16; ++b) a.s6_addr[b] = static_cast<uint8_t>(random());
                    inet_ntop(AF_INET6, &a, text, sizeof(text));
                    expected = net != 2;
                }
                if (matches(matcher, text) != expected) ++wrong;
                // Every 1024 lookups the largest learned set is sampled. The compare-exchange loop
                // raises peak only while the sample is larger, and it reloads seen after each
                // failed exchange.
                if (i % 1024 == 0) {
                    const auto s = matcher.learnedSizes();
                    const size_t most = std::max({s.v4Hosts, s.v4Misses, s.v6Hosts, s.v6Misses});
                    size_t seen = peak.load();
                    while (most > seen && !peak.compare_exchange_weak(seen, most)) {
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto sizes = matcher.learnedSizes();
    // The peak bounds the sizes seen during the run, and the following checks bound the final
    // sizes.
    EXPECT_LE(peak.load(), MultiIPMatcher::kLearnedCap);
    EXPECT_LE(sizes.v4Hosts, MultiIPMatcher::kLearnedCap);
    EXPECT_LE(sizes.v4Misses, MultiIPMatcher::kLearnedCap);
    EXPECT_LE(sizes.v6Hosts, MultiIPMatcher::kLearnedCap);
    EXPECT_LE(sizes.v6Misses, MultiIPMatcher::kLearnedCap);
    EXPECT_GT(sizes.v4Hosts, 0u);
    EXPECT_GT(sizes.v4Misses, 0u);
}

// What differs from "every code is null" while no database was ever loaded.
std::string unloadedHolderDifferences() {
    std::string out;
    if (geoip().isInitialized()) out += "initialised; ";
    if (geoip().adapter() != nullptr) out += "an adapter; ";
    if (!geoip().lookupCountry("1.0.0.1").empty()) out += "a country; ";
    if (!matches(MultiIPMatcher({"geoip:null"}, Direction::Destination), "1.0.0.1")) out += "geoip:null misses; ";
    if (matches(MultiIPMatcher({"geoip:CN"}, Direction::Destination), "1.0.0.1")) out += "geoip:CN matches; ";
    if (!matches(MultiIPMatcher({"geoip:!CN"}, Direction::Destination), "1.0.0.1")) out += "geoip:!CN misses; ";
    return out;
}

TEST(GeoIpHolder, WithoutADatabaseEveryCodeIsNull) {
    // The holder is process-wide and keeps what it loaded: the case runs in
    // the program started afresh, whatever ran before it here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints any differences to stderr for the failure report. It leaves through _Exit,
    // which skips static destructors, with status 0 only when there are none.
    EXPECT_EXIT(
        {
            const std::string differences = unloadedHolderDifferences();
            std::fputs(differences.c_str(), stderr);
            std::_Exit(differences.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

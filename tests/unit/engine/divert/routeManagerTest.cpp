/*
 * Tests RouteManager, which answers the route tag for an IP text from several sources: learned DNS
 * entries, configured host and prefix routes, country tags looked up in an MMDB database, and a
 * default action. Answers found by search are remembered, and the tests check when a later change
 * outdates them and what clear keeps. They also check the bounds on the remembered and learned
 * tables and the parsing of IPv4 key texts. A settable clock drives the ageing tests, LogLines
 * counts log output, and StepInsideLookup injects a route change from another thread in the middle
 * of a lookup.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "engine/divert/routeManager.h"
#include "engine/tun/exception.h"
#include "tests/unit/engine/divert/geoFixture.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using hxproxy::RouteManager;

std::string ip(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

TEST(RouteManagerKey, FamilyAndIpv4KeyForms) {
    EXPECT_TRUE(RouteManager::isIpv6Text("::1"));
    EXPECT_TRUE(RouteManager::isIpv6Text("fe80:1:2"));
    // A text with colons but dotted parts, the address:mask key form, does not count as IPv6.
    EXPECT_FALSE(RouteManager::isIpv6Text("1.2.3.0:255.255.255.0"));

    struct Case {
        const char* key;
        uint32_t address;
        uint32_t mask;
    } cases[] = {
        {"10.0.0.0/8", 0x0A000000, 0xFF000000},
        {" 10.1.0.0 / 16 ", 0x0A010000, 0xFFFF0000},
        {"10.0.0.0/x", 0x0A000000, 0xFFFFFFFF},    // not a length: host route
        {"10.0.0.0/8/9", 0x0A000000, 0xFFFFFFFF},  // three pieces: host route
        {"10.0.0.0//8", 0x0A000000, 0xFF000000},   // empty pieces dropped
        {"1.2.3.0:255.255.255.0", 0x01020300, 0xFFFFFF00},
        {"1.2.3.4: 255.255.0.0 ", 0x01020304, 0xFFFF0000},
        {"1.2.3.4:", 0x01020304, 0xFFFFFFFF},
        {"1.2.3.4/0", 0x01020304, 0},
        {"1.2.3.4/32", 0x01020304, 0xFFFFFFFF},
        {"1.2.3.4", 0x01020304, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        const RouteManager::Ipv4Key k = RouteManager::parseIpv4Key(c.key);
        EXPECT_EQ(k.address, c.address) << c.key;
        EXPECT_EQ(k.mask, c.mask) << c.key;
    }
    // Missing addresses, three-octet addresses, lengths over 32, non-contiguous masks, a bad mask
    // text, host names and blank text all throw.
    for (const char* bad : {"/", "/8", "10.0.0/8", "10.0.0.0/33", "10.0.0.0/999999999999",
                            "1.2.3.0:255.0.255.0", "1.2.3.0:bad", "host.example", " "}) {
        EXPECT_THROW(RouteManager::parseIpv4Key(bad), hxproxy::Exception) << bad;
    }
}

TEST(RouteManager, InvalidTextsRaiseAndChangeNothing) {
    RouteManager routes;
    routes.setDefaultAction("d");
    // A malformed IPv4 address reports with the ipv4_exception prefix, while a bad IPv6 length
    // carries the route_error text.
    try {
        routes.addRoute("10.0.0.300", "a");
        FAIL();
    } catch (const hxproxy::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ipv4_exception: ", 0), 0u) << e.what();
    }
    try {
        routes.addRoute("fe80::1/129", "a");
        FAIL();
    } catch (const hxproxy::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("route_error: route : bad prefix length : fe80::1/129"),
                  std::string::npos)
            << e.what();
    }
    // A non-numeric IPv6 length, a three-part address given to addDnsRoute, a host name and a
    // malformed IPv6 lookup all throw.
    EXPECT_THROW(routes.addRoute("fe80::1/x", "a"), hxproxy::Exception);
    EXPECT_THROW(routes.addDnsRoute("1.2.3", "a"), hxproxy::Exception);
    EXPECT_THROW(routes.lookUpIpRoute("www.example.com"), hxproxy::Exception);
    EXPECT_THROW(routes.lookUpIpRoute("zz::zz"), hxproxy::Exception);
    routes.addRoute("", "a");  // ignored
    // None of the failed or ignored calls left a learned entry or a remembered answer behind.
    EXPECT_EQ(routes.learnedCount(), 0u);
    EXPECT_EQ(routes.rememberedCount(), 0u);
}

TEST(RouteManager, LearnedBeatsHostRouteAndAnswersAtAnyAge) {
    RouteManager routes;
    uint32_t now = 1000;
    routes.setClock([&now] { return now; });
    // A learned DNS entry overrides a host route for the same address and still answers after the
    // clock moves on a million seconds; a host route pinned later does not replace it either.
    routes.addRoute("10.1.2.3", "host");
    routes.addRoute("2001:db8::7", "host6");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "host");
    routes.addDnsRoute("10.1.2.3", "learned");
    routes.addDnsRoute("2001:db8::7", "learned6");
    now += 1000000;
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "learned");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8::7"), "learned6");
    routes.setHostRoute(0x0A010203, "pinned");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "learned");
}

// An answer that had only the DNS default yields to every route of its
// address, also one added after it was answered and looked up; a narrower
// prefix added later takes over from a wider one, and the learned default
// answers again where no route covers the address.
TEST(RouteManager, ALearnedDefaultYieldsToRoutesAddedAfterIt) {
    struct Case {
        const char* address;
        const char* wide;    // added first
        const char* narrow;  // added next
    } cases[] = {
        {"10.1.2.3", "10.1.0.0/16", "10.1.2.0/24"},
        {"10.1.2.4", "10.1.0.0/16", "10.1.2.4"},  // a host route
        {"2001:db8:1::3", "2001:db8::/32", "2001:db8:1::/48"},
        {"2001:db8:1::4", "2001:db8::/32", "2001:db8:1::4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        RouteManager routes;
        routes.setDefaultAction("D");
        // The third argument marks the answer as the DNS default, which any route covering the
        // address outranks; without it, as at the last step of each case, the learned tag
        // overrides those routes.
        routes.addDnsRoute(c.address, "dnsDefault", true);
        EXPECT_EQ(routes.lookUpIpRoute(c.address), "dnsDefault");
        EXPECT_EQ(routes.lookUpIpRoute(c.address), "dnsDefault") << "asked again";
        routes.addRoute(c.wide, "wide");
        EXPECT_EQ(routes.lookUpIpRoute(c.address), "wide");
        routes.addRoute(c.narrow, "narrow");
        EXPECT_EQ(routes.lookUpIpRoute(c.address), "narrow");
        routes.addDnsRoute(c.address, "dnsDefault", true);
        EXPECT_EQ(routes.lookUpIpRoute(c.address), "narrow") << "answered again";
        routes.addDnsRoute(c.address, "rule");
        EXPECT_EQ(routes.lookUpIpRoute(c.address), "rule") << "a rule that names the domain";
    }
    RouteManager routes;
    routes.setDefaultAction("D");
    routes.addRoute("10.8.0.0/16", "elsewhere");
    routes.addDnsRoute("10.7.0.1", "dnsDefault", true);
    EXPECT_EQ(routes.lookUpIpRoute("10.7.0.1"), "dnsDefault") << "no route covers it";
    // setHostRoute takes the address as a host-order integer; 0x0A070001 is 10.7.0.1.
    routes.setHostRoute(0x0A070001, "pinned");
    EXPECT_EQ(routes.lookUpIpRoute("10.7.0.1"), "pinned");
    EXPECT_EQ(routes.rememberedCount(), 0u) << "what a learned entry decides is kept with it";
}

TEST(RouteManager, LongestPrefixAnswersAndNestedPrefixesCoexist) {
    RouteManager routes;
    routes.addRoute("10.0.0.0/8", "A");
    routes.addRoute("10.0.0.0/16", "B");
    routes.addRoute("10.0.5.0:255.255.255.0", "C");
    routes.addRoute("10.0.0.0/16", "B2");  // same network and length: replaces
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "A");
    EXPECT_EQ(routes.lookUpIpRoute("10.0.9.9"), "B2");
    EXPECT_EQ(routes.lookUpIpRoute("10.0.5.6"), "C");
    EXPECT_EQ(routes.lookUpIpRoute("11.0.0.1"), "");

    routes.addRoute("2001:db8::/32", "A6");
    routes.addRoute("2001:db8:5::/48", "B6");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:1::1"), "A6");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:5::1"), "B6");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db9::1"), "");
}

TEST(RouteManager, DefaultRoutesAndZeroAddressesAreIgnored) {
    RouteManager routes;
    routes.addRoute("0.0.0.0/0", "all");
    routes.addRoute("0.0.0.0/8", "zero");
    routes.addRoute("1.2.3.4/0", "zero mask");
    EXPECT_EQ(routes.lookUpIpRoute("0.1.2.3"), "");
    EXPECT_EQ(routes.lookUpIpRoute("8.8.8.8"), "");
}

TEST(RouteManager, HostKeyFormsAddHostRoutes) {
    RouteManager routes;
    // A length that is not a number makes a host route for that address alone, while the
    // address:mask form keeps its mask.
    routes.addRoute("10.0.0.0/x", "h");
    routes.addRoute("1.2.3.0:255.255.255.0", "p");
    EXPECT_EQ(routes.lookUpIpRoute("10.0.0.0"), "h");
    EXPECT_EQ(routes.lookUpIpRoute("10.0.0.1"), "");
    EXPECT_EQ(routes.lookUpIpRoute("1.2.3.200"), "p");
}

// A route added while flows run (a runtime "ip" rule) reaches the addresses
// answered before it, on its own family; the other family's answers stay.
TEST(RouteManager, ALaterRouteReachesTheAddressesOfItsFamilyAnsweredBefore) {
    RouteManager routes;
    routes.addRoute("10.0.0.0/8", "A");
    routes.addRoute("2001:db8::/32", "A6");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "A");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:1::1"), "A6");
    // Each of the two lookups was remembered, one per family.
    EXPECT_EQ(routes.rememberedCount(), 2u);

    routes.addRoute("10.1.0.0/16", "B");
    EXPECT_EQ(routes.rememberedCount(), 1u) << "the IPv6 answer stays";
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "B");
    EXPECT_EQ(routes.lookUpIpRoute("10.2.0.1"), "A");
    routes.addRoute("2001:db8:1::/48", "B6");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:1::1"), "B6");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:2::1"), "A6");

    // The same prefixes retagged.
    routes.addRoute("10.1.0.0/16", "C");
    routes.addRoute("2001:db8:1::/48", "C6");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "C");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:1::1"), "C6");
    // A host route over a remembered answer.
    routes.addRoute("10.2.0.1", "H");
    routes.addRoute("2001:db8:2::1", "H6");
    EXPECT_EQ(routes.lookUpIpRoute("10.2.0.1"), "H");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:2::1"), "H6");

    // clear drops the IPv4 prefixes, and with no default set the address answers empty until a
    // route is added again.
    routes.clear();
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "");
    routes.addRoute("10.1.0.0/16", "B");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "B");
}

// Runs `step` on another thread the first time a log line holds `marker`,
// and waits for it there: the country search logs between a lookup's prefix
// search and the moment it remembers its answer.
class StepInsideLookup {
public:
    // Replaces the log sink with onLine at level 1 so that lines reach the marker check; the
    // destructor shuts the log down again.
    StepInsideLookup() {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) { onLine(line); });
        log->setLevel(1);
    }
    ~StepInsideLookup() { hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown(); }

    void arm(const std::string& marker, std::function<void()> step) {
        m_marker = marker;
        m_step = std::move(step);
    }
    bool ran() const { return m_ran; }

private:
    void onLine(const std::string& line) {
        // The step runs at most once, because it is moved out and cleared before it starts.
        if (!m_step || line.find(m_marker) == std::string::npos) return;
        auto step = std::move(m_step);
        m_step = nullptr;
        // A lookup that held a lock the step needs would let it finish later;
        // the bound keeps such a lookup from waiting for ever.
        m_pending = std::async(std::launch::async, step);
        m_ran = m_pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }

    std::string m_marker;
    std::function<void()> m_step;
    std::future<void> m_pending;
    bool m_ran = false;
};

// A prefix another thread adds after a lookup missed the prefixes, and before
// that lookup remembered its country or default answer, reaches the address.
TEST(RouteManager, APrefixAddedDuringALookupOutdatesTheAnswerItFound) {
    struct Case {
        const char* address;
        const char* marker;
        const char* prefix;
    } cases[] = {
        {"10.2.0.1", "find ip use mmdb, 10.2.0.1 ", "10.2.0.0/16"},  // a country tag's answer
        {"10.8.0.1", "find ip use mmdb, 10.8.0.1 ", "10.8.0.0/16"},  // the default
        {"2001:db8:2::1", "find v6 ip use mmdb, 2001:db8:2::1 ", "2001:db8:2::/48"},  // IPv6, a country tag
        {"2001:db8:7::1", "find v6 ip use mmdb, 2001:db8:7::1 ", "2001:db8:7::/48"},  // IPv6, the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A fresh log window and a fresh manager for each case keep one case's step from firing in
        // another.
        StepInsideLookup window;
        RouteManager routes;
        routes.setDefaultAction("D");
        routes.setMmdbPath(hxtest::geoDatabase());
        routes.addGeoIpRoute("cn", "china");
        window.arm(c.marker, [&] { routes.addRoute(c.prefix, "tunnel"); });
        routes.lookUpIpRoute(c.address);
        // The step must have finished within the bound; the second lookup then shows that the
        // remembered answer did not hide the new prefix.
        ASSERT_TRUE(window.ran());
        EXPECT_EQ(routes.lookUpIpRoute(c.address), "tunnel");
    }
}

TEST(RouteManager, DefaultActionIsRememberedButAnEmptyOneIsNot) {
    RouteManager routes;
    routes.setDefaultAction("D");
    // The default answer is remembered per address, so changing the default leaves these answers
    // at D.
    EXPECT_EQ(routes.lookUpIpRoute("8.8.8.8"), "D");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8::1"), "D");
    routes.setDefaultAction("E");
    EXPECT_EQ(routes.lookUpIpRoute("8.8.8.8"), "D");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8::1"), "D");
    // A new IPv4 route forgets IPv4 answers only, so the IPv6 one keeps D.
    routes.addRoute("8.8.8.0/24", "P");
    EXPECT_EQ(routes.lookUpIpRoute("8.8.8.8"), "P");
    EXPECT_EQ(routes.lookUpIpRoute("8.8.4.4"), "E") << "searched again: the default of now";
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8::1"), "D");

    RouteManager empty;
    // An empty default is not remembered, so the route added next answers the same address.
    EXPECT_EQ(empty.lookUpIpRoute("8.8.8.8"), "");
    empty.addRoute("8.8.8.0/24", "P");
    EXPECT_EQ(empty.lookUpIpRoute("8.8.8.8"), "P");
}

TEST(RouteManager, RememberedTableIsBounded) {
    RouteManager routes;
    routes.setDefaultAction("D");
    // Ten more distinct addresses than the bound, each answered by the default; the table stays
    // within the bound yet non-empty, and the default still answers.
    for (uint32_t i = 0; i < RouteManager::kMaxRemembered + 10; ++i) routes.lookUpIpRoute(ip(0x0B000000 + i));
    EXPECT_LE(routes.rememberedCount(), RouteManager::kMaxRemembered);
    EXPECT_GT(routes.rememberedCount(), 0u);
    EXPECT_EQ(routes.lookUpIpRoute("11.0.0.1"), "D");
}

TEST(RouteManager, LearnedSweepAboveThreeThousand) {
    RouteManager routes;
    uint32_t now = 5000;
    routes.setClock([&now] { return now; });
    // 2999 entries at 5000, one at 5001, one in the future.
    for (uint32_t i = 0; i < 2999; ++i) routes.addDnsRoute(ip(0x0A000000 + i), "old");
    now = 5001;
    routes.addDnsRoute("10.200.0.1", "age600");
    now = 9000;
    routes.addDnsRoute("10.200.0.2", "future");
    EXPECT_EQ(routes.learnedCount(), 3001u);  // the 3001st is added without a sweep

    now = 5601;                               // "old" entries are 601 s old, "age600" is 600 s old
    routes.addDnsRoute("2001:db8::1", "v6");  // the other family's table is apart
    EXPECT_EQ(routes.learnedCount(), 3002u);
    // The table now holds more than 3000 IPv4 entries, so this add sweeps. Entries older than 600
    // s and the one dated in the future go, leaving age600, new and the IPv6 entry.
    routes.addDnsRoute("10.200.0.3", "new");
    EXPECT_EQ(routes.learnedCount(), 3u);
    EXPECT_EQ(routes.lookUpIpRoute("10.200.0.1"), "age600");
    EXPECT_EQ(routes.lookUpIpRoute("10.200.0.3"), "new");
    EXPECT_EQ(routes.lookUpIpRoute("10.200.0.2"), "");
    EXPECT_EQ(routes.lookUpIpRoute("10.0.0.1"), "");

    // Learning again refreshes the time.
    now = 1000;
    routes.addDnsRoute("10.200.0.1", "again");
    EXPECT_EQ(routes.lookUpIpRoute("10.200.0.1"), "again");
}

TEST(RouteManager, ClearKeepsLearnedIpv6TagsAndDefault) {
    RouteManager routes;
    routes.setDefaultAction("D");
    routes.addRoute("10.0.0.0/8", "P");
    routes.addRoute("10.9.9.9", "H");
    routes.addRoute("2001:db8::/32", "P6");
    routes.addDnsRoute("10.8.8.8", "L");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.1.1"), "P");
    // clear drops the IPv4 prefix and host routes but keeps the default, the learned entries and
    // the IPv6 prefixes.
    routes.clear();
    EXPECT_EQ(routes.lookUpIpRoute("10.1.1.1"), "D");
    EXPECT_EQ(routes.lookUpIpRoute("10.9.9.9"), "D");
    EXPECT_EQ(routes.lookUpIpRoute("10.8.8.8"), "L");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8::1"), "P6");
}

TEST(RouteManager, GeoIpTagsPickTheMostDots) {
    hxtest::LogLines log;
    RouteManager routes;
    routes.setDefaultAction("D");
    routes.setMmdbPath(hxtest::geoDatabase());
    // Tags are country texts, and an IPv4 lookup takes the matching tag with the most dots, so
    // cn.sh beats cn for a cn.sh address.
    routes.addGeoIpRoute("cn", "china");
    routes.addGeoIpRoute("cn.sh", "shanghai");
    routes.addGeoIpRoute("us", "usa");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "shanghai");  // country cn.sh
    // The log line carries the matched tag, the action and the country; its prefix is the kind of
    // marker StepInsideLookup waits for.
    EXPECT_TRUE(log.has("find ip use mmdb, 10.1.2.3 tag:cn.sh route action:shanghai, geoip:cn.sh"));
    EXPECT_EQ(routes.lookUpIpRoute("10.2.2.3"), "china");
    EXPECT_EQ(routes.lookUpIpRoute("10.3.2.3"), "usa");
    EXPECT_EQ(routes.lookUpIpRoute("10.8.0.1"), "D");  // not covered
    // IPv6 wants the tag equal to the country text.
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:2::1"), "china");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:1::1"), "shanghai");
    routes.addGeoIpRoute("cn", "china2");  // replaces; remembered answers stay
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:2::1"), "china");
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:2::2"), "china2");

    // Configured routes come before the database.
    routes.addRoute("10.1.0.0/16", "prefix");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.7.7"), "prefix");
}

TEST(RouteManager, ConfiguredRoutesAreThoseOfTheRulesNotOfLearningOrTheDefault) {
    RouteManager routes;
    routes.setDefaultAction("D");
    routes.setMmdbPath(hxtest::geoDatabase());
    routes.addGeoIpRoute("us", "usa");
    routes.addRoute("10.1.0.0/16", "prefix");
    routes.addRoute("10.1.2.3", "host");
    routes.addRoute("2001:db8:9::/48", "prefix6");
    routes.setHostRoute(0x0A090909, "pinned");  // 10.9.9.9
    routes.addDnsRoute("10.8.0.1", "learned");
    routes.lookUpIpRoute("10.8.0.2");  // the default, remembered

    struct Case {
        const char* address;
        const char* configured;
    } cases[] = {
        {"10.1.2.3", "host"},          // a host route
        {"10.1.7.7", "prefix"},        // a prefix route
        {"10.9.9.9", "pinned"},        // pinned by the divert RPC
        {"10.3.0.1", "usa"},           // a country tag
        {"2001:db8:9::1", "prefix6"},  // an IPv6 prefix
        {"10.8.0.1", ""},              // learned only
        {"10.8.0.2", ""},              // remembered default
        {"10.7.0.1", ""},              // a country no tag names
    };
    // configuredRouteOf answers only from rules (host, prefix, pinned host and country tags),
    // never from learned entries, remembered defaults or the default action.
    for (const Case& c : cases) EXPECT_EQ(routes.configuredRouteOf(c.address), c.configured) << c.address;
    EXPECT_EQ(routes.rememberedCount(), 1u) << "asking remembers nothing: 10.8.0.2 only";
    routes.addRoute("10.3.0.0/16", "later");
    EXPECT_EQ(routes.lookUpIpRoute("10.3.0.1"), "later");
    EXPECT_THROW(routes.configuredRouteOf("not an address"), std::exception);
}

TEST(RouteManager, GeoIpPatternMatchIsForIpv4Only) {
    RouteManager routes;
    routes.setDefaultAction("D");
    routes.setMmdbPath(hxtest::geoDatabase());
    routes.addGeoIpRoute("cn", "china");
    routes.addGeoIpRoute("ca", "canada");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "china");   // cn matches cn.sh
    EXPECT_EQ(routes.lookUpIpRoute("2001:db8:1::1"), "D");  // but not over IPv6
    EXPECT_EQ(routes.lookUpIpRoute("10.4.0.1"), "D");       // empty country text
}

TEST(RouteManager, MissingDatabaseAnswersTheDefaultAtEveryLookup) {
    hxtest::LogLines log;
    RouteManager routes;
    routes.addGeoIpRoute("cn", "china");
    routes.setMmdbPath("/nonexistent/geo.mmdb");
    // With no database and no default, the empty answer is not remembered, so each lookup consults
    // the database again and logs.
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "");
    EXPECT_EQ(log.count("mmdb is not open."), 2u);
    // Once a default exists the answer is remembered, so only the first of these two lookups logs.
    routes.setDefaultAction("D");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "D");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "D");  // remembered: no further lookup
    EXPECT_EQ(log.count("mmdb is not open."), 3u);
    routes.clear();  // releases the adapter
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.4"), "D");
    // After clear the database is not consulted, so the log count stays at three.
    EXPECT_EQ(log.count("mmdb is not open."), 3u);
}

}  // namespace

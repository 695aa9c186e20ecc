// The rules of a game's "pingTrafficMatcher" section and the matcher a
// candidate flow gets: parse, candidate selection, thresholds and the packet
// rate over a window of virtual seconds.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_rule_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace {

using hxproxy::EndPointAdapter;
using hxproxy::PingTrafficIp;
using hxproxy::PingTrafficMatcherManagerVO;
using hxproxy::PingTrafficPort;
using hxproxy::PingTrafficRuleVO;

// Virtual time in seconds, given to each manager as its clock; tests move it forward to close a
// rate window.
uint32_t g_now = 1000;
uint32_t virtualSeconds() {
    return g_now;
}

// Builds a v4 or v6 flow end with protocol 17 (UDP) by default; tests pass 6 for TCP.
std::shared_ptr<EndPointAdapter> endpoint(const std::string& address, uint16_t port, uint8_t protocol = 17) {
    const auto ip = boost::asio::ip::make_address(address);
    if (ip.is_v6())
        return std::make_shared<EndPointAdapter>(ip.to_v6(), port, protocol, "tunnel", false, false);
    return std::make_shared<EndPointAdapter>(ip.to_v4(), port, protocol, "tunnel", false, false);
}

std::string profile(const std::string& section) {
    // Nests the section where the manager looks for it in a game profile.
    return R"({"customProfile":{"hxproxy_game_config":{"pingTrafficMatcher":)" + section + "}}}";
}

std::shared_ptr<PingTrafficMatcherManagerVO> manager(const std::string& section) {
    auto doc = hxtest::parseJson(profile(section));
    auto m = std::make_shared<PingTrafficMatcherManagerVO>();
    // A section that fails to parse gives null, so tests can check a rejection with EXPECT_FALSE.
    if (!m->parse(doc)) return nullptr;
    // The clock is set only on a parsed manager.
    m->setClock(&virtualSeconds);
    return m;
}

const char* kUdpRule = R"({"enable":true,"rules":[{"threshold":100,"upThreshold":200,"upFrequency":20,
    "frequencyInterval":10,"matchs":[{"header":{"protocol":"UDP","destIp":["198.51.100.0/24"],
    "destPort":["3000-3100"]},"feature":{}}]}]})";

TEST(PingTrafficRules, SectionShapes) {
    struct Case {
        const char* section;
        bool parsed;
        size_t rules;
    } cases[] = {
        {R"({"enable":false,"rules":[]})", false, 0},
        {R"({"enable":"yes"})", false, 0},
        {R"({"enable":true})", true, 0},
        {R"({"enable":true,"rules":{}})", false, 0},
        {R"({"enable":true,"rules":[1]})", false, 0},
        {R"({"enable":true,"rules":[{}]})", true, 1},
        {R"({"enable":true,"rules":[{"matchs":{}}]})", false, 0},
        {R"({"enable":true,"rules":[{"matchs":[{"feature":1}]}]})", true, 1},
        {R"({"enable":true,"rules":[{"matchs":[{"header":{}}]}]})", false, 0},
        {R"({"enable":true,"rules":[{"matchs":[{"header":{"protocol":"tcp","srcIp":"1.2.3.4"}}]}]})", false,
         0},
        {R"({"enable":true,"rules":[{"matchs":[{"header":{"protocol":"tcp","destPort":[80]}}]}]})", false, 0},
        {R"({"enable":true,"rules":[{"matchs":[{"header":{"protocol":"gre","destIp":["x"]}}]}]})", true, 1},
    };
    // A disabled or non-boolean enable, a rules value that is not an array or holds non-objects, a
    // matchs that is not an array, an empty header, and address or port lists of the wrong kind
    // each reject the whole section; a non-object feature, an unknown protocol and an unreadable
    // address are still accepted.
    for (const auto& c : cases) {
        auto doc = hxtest::parseJson(c.section);
        PingTrafficRuleVO rules;
        EXPECT_EQ(rules.parse(doc), c.parsed) << c.section;
        // Rule counts are checked only for sections that parse.
        if (c.parsed) {
            EXPECT_EQ(rules.getRules().size(), c.rules) << c.section;
        }
    }
    // The manager without the section, or with a broken one, keeps no rules.
    EXPECT_FALSE(manager(R"({"enable":false})"));
    auto doc = hxtest::parseJson(R"({"customProfile":{"hxproxy_game_config":{}}})");
    // A profile without a pingTrafficMatcher section does not parse.
    EXPECT_FALSE(PingTrafficMatcherManagerVO().parse(doc));
}

TEST(PingTrafficRules, DefaultsAndKindCheckedNumbers) {
    auto doc =
        hxtest::parseJson(R"({"enable":true,"rules":[{"threshold":-5,"upThreshold":7,"upFrequency":1.5}]})");
    PingTrafficRuleVO rules;
    ASSERT_TRUE(rules.parse(doc));
    const auto& rule = rules.getRules().at(0);
    // A negative threshold falls back to the default, a fractional upFrequency is read as 0, and a
    // missing frequencyInterval becomes 10.
    EXPECT_EQ(rule.downThreshold, PingTrafficRuleVO::kDefaultThreshold);
    EXPECT_EQ(rule.upThreshold, 7u);
    EXPECT_EQ(rule.upFrequency, 0u);
    EXPECT_EQ(rule.frequencyInterval, 10u);
}

TEST(PingTrafficRules, AddressEntries) {
    struct Case {
        const char* entry;
        const char* address;
        bool accepted;
    } cases[] = {
        {"10.1.0.0/16", "10.1.200.3", true},
        {"10.1.0.0/16", "10.2.0.1", false},
        {"0.0.0.0/0", "203.0.113.77", true},
        {"192.0.2.5/32", "192.0.2.5", true},
        {"192.0.2.5/32", "192.0.2.6", false},
        {"192.0.2.5", "192.0.2.5", true},
        {"192.0.2.5", "192.0.2.50", false},
        // Invalid texts never match, where the original parse threw.
        {"192.0.2.5/33", "192.0.2.5", false},
        {"192.0.2.x", "192.0.2.5", false},
        {"192.0.2.5/ab", "192.0.2.5", false},
        {"192.0.2", "192.0.2.0", false},
        {"192.0.2.256", "192.0.2.0", false},
        {"1.2.3.4.5", "1.2.3.4", false},
        {"-1.2.3.4", "1.2.3.4", false},
        {"", "0.0.0.0", false},
        // An IPv6 endpoint never matches an IPv4 entry.
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::1", "::1", false},
    };
    // Entries take a CIDR block or a bare address, and a bare address must match exactly;
    // unreadable text, a prefix over 32 and any IPv6 address never match.
    for (const auto& c : cases) {
        PingTrafficIp entry(c.entry);
        // The port plays no part here, so 1 is used throughout.
        EXPECT_EQ(entry.contains(*endpoint(c.address, 1)), c.accepted) << c.entry << " " << c.address;
    }
}

TEST(PingTrafficRules, PortEntries) {
    hxtest::LogCapture logs;
    // 65525 is the highest single port accepted, while a reversed range, a range past the port
    // limit, words and digit strings too long for a number are invalid; the first three failures
    // each log their own message.
    EXPECT_TRUE(PingTrafficPort("65525").isValid());
    EXPECT_FALSE(PingTrafficPort("65526").isValid());
    EXPECT_TRUE(logs.has("port:65526 invalid"));
    EXPECT_FALSE(PingTrafficPort("100-50").isValid());
    EXPECT_TRUE(logs.has("port range:100-50 invalid"));
    EXPECT_FALSE(PingTrafficPort("100-70000").isValid());
    EXPECT_TRUE(logs.has("ports:100-70000 invalid"));
    EXPECT_FALSE(PingTrafficPort("eighty").isValid());
    EXPECT_FALSE(PingTrafficPort("99999999999999999999").isValid());
}

TEST(PingTrafficRules, CandidateFlows) {
    auto m = manager(kUdpRule);
    ASSERT_TRUE(m);
    // A UDP flow inside the block and the port range selects the rule; a different protocol,
    // address, port or IP version does not.
    EXPECT_TRUE(m->match(endpoint("198.51.100.7", 3074, 17), nullptr));
    EXPECT_FALSE(m->match(endpoint("198.51.100.7", 3074, 6), nullptr));   // protocol
    EXPECT_FALSE(m->match(endpoint("198.51.101.7", 3074, 17), nullptr));  // address
    EXPECT_FALSE(m->match(endpoint("198.51.100.7", 3101, 17), nullptr));  // port
    EXPECT_FALSE(m->match(endpoint("2001:db8::7", 3074, 17), nullptr));   // IPv6
    // The lower port bound 3000 is inclusive, and the matcher carries the rule's 10-second
    // interval.
    EXPECT_EQ(m->match(endpoint("198.51.100.7", 3000), nullptr)->getFrequencyInterval(), 10u);

    // Source tests need the flow's own end.
    auto withSource = manager(R"({"enable":true,"rules":[{"matchs":[{"header":{"protocol":"tcp",
        "srcIp":["10.0.0.0/8"],"srcPort":["5000"]}}]}]})");
    ASSERT_TRUE(withSource);
    auto server = endpoint("203.0.113.1", 443, 6);
    // With source tests in the rule, a missing client end means no match, and the client's port
    // must equal 5000.
    EXPECT_FALSE(withSource->match(server, nullptr));
    EXPECT_TRUE(withSource->match(server, endpoint("10.9.8.7", 5000, 6)));
    EXPECT_FALSE(withSource->match(server, endpoint("10.9.8.7", 5001, 6)));

    // No rules, or rules without a match, select nothing; nor does a stopped manager.
    EXPECT_FALSE(manager(R"({"enable":true})")->match(server, nullptr));
    EXPECT_FALSE(manager(R"({"enable":true,"rules":[{}]})")->match(server, nullptr));
    // After stop the manager selects nothing, even for a flow it selected before.
    m->stop();
    EXPECT_FALSE(m->match(endpoint("198.51.100.7", 3074), nullptr));
}

TEST(PingTrafficMatcher, UdpRateOverTheWindowThenBytes) {
    auto m = manager(kUdpRule);
    auto server = endpoint("198.51.100.7", 3074);
    auto matcher = m->match(server, nullptr);
    ASSERT_TRUE(matcher);
    // The window opens at the first upload, at 5000.
    g_now = 5000;
    EXPECT_FALSE(matcher->matchUpload(server, 100000));  // opens the window
    // That makes 249 uploads, all at 5000, with none matched yet.
    for (int i = 0; i < 248; ++i) EXPECT_FALSE(matcher->matchUpload(server, 100000));
    // Ten seconds later, the 250th upload closes the window.
    g_now = 5010;
    // 250 packets over 10 s: 25 per second, above 20, and bytes enough.
    EXPECT_TRUE(matcher->matchUpload(server, 100000));
    // Matched: both directions answer at once without counting.
    EXPECT_TRUE(matcher->matchDownload(server, 0));
    EXPECT_TRUE(matcher->matchUpload(server, 0));
    // The same address on another port is another destination.
    EXPECT_FALSE(matcher->matchUpload(endpoint("198.51.100.7", 3075), 100000));
    // Only the first destination has matched.
    EXPECT_EQ(matcher->matchedCount(), 1u);
}

TEST(PingTrafficMatcher, SlowRateOrFewBytesDoNotMatch) {
    auto m = manager(kUdpRule);
    auto server = endpoint("198.51.100.7", 3074);
    auto matcher = m->match(server, nullptr);
    g_now = 7000;
    // 150 uploads go into the window opened at 7000, and the closing one at 7010 makes 151 over 10
    // seconds.
    for (int i = 0; i < 150; ++i) matcher->matchUpload(server, 100000);
    g_now = 7010;
    EXPECT_FALSE(matcher->matchUpload(server, 100000));  // 15 per second
    // A fresh window at a high rate but below the byte threshold.
    for (int i = 0; i < 300; ++i) matcher->matchUpload(server, 199);
    g_now = 7020;
    // 301 uploads over 10 seconds is above the rate, but each call's 199 bytes is compared with
    // 200 on its own, not summed, so the upload still fails.
    EXPECT_FALSE(matcher->matchUpload(server, 199));
    // Download has no rate test in this rule: bytes decide.
    EXPECT_FALSE(matcher->matchDownload(server, 99));
    // The download threshold is inclusive: 99 fails and 100 matches.
    EXPECT_TRUE(matcher->matchDownload(server, 100));
}

TEST(PingTrafficMatcher, TcpSkipsTheRateTest) {
    auto m = manager(R"({"enable":true,"rules":[{"upThreshold":50,"upFrequency":20,
        "matchs":[{"header":{"protocol":"TCP"}}]}]})");
    auto server = endpoint("203.0.113.5", 443, 6);
    auto matcher = m->match(server, nullptr);
    ASSERT_TRUE(matcher);
    // For TCP the first upload decides on bytes alone, and 50 meets the threshold of 50.
    EXPECT_FALSE(matcher->matchUpload(server, 49));
    EXPECT_TRUE(matcher->matchUpload(server, 50));
}

TEST(PingTrafficMatcher, WithoutRulesNothingMatches) {
    hxtest::LogCapture logs;
    hxproxy::PingTrafficMatcherVO matcher;
    // A matcher built without a manager has no rules, so it refuses even 1 GiB and logs why.
    EXPECT_FALSE(matcher.matchUpload(endpoint("192.0.2.1", 1), 1u << 30));
    EXPECT_TRUE(logs.has("PingTrafficMatcherVO::match no rules"));
}

}  // namespace

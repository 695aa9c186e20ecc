/*
 * Unit tests for the dispatcher's routing conditions. Each test builds a RoutingContext with
 * flowTo, sets the fields one condition reads (domain, ports, protocol names, packet, payload,
 * counters, flags), then checks that condition's Apply. Most tests are tables of cases in a loop
 * that print their inputs when an expectation fails. Every condition is also checked against
 * ignoreMask: one bit, specific to that matcher, makes a failing match succeed, and other bits
 * leave it alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dispatcher/router/conditionChan.h"
#include "engine/dispatcher/router/domainMatcher.h"
#include "engine/dispatcher/router/exclusiveTypeMatcher.h"
#include "engine/dispatcher/router/hexMatcher.h"
#include "engine/dispatcher/router/isGameMatcher.h"
#include "engine/dispatcher/router/packetCountMatcher.h"
#include "engine/common/portList.h"
#include "engine/dispatcher/router/portMatcher.h"
#include "engine/dispatcher/router/rule.h"
#include "engine/dispatcher/router/ruleTypeMatcher.h"
#include "engine/dispatcher/router/sizeTypeMatcher.h"
#include "engine/dispatcher/router/stringListMatcher.h"
#include "proto/geosite.pb.h"
#include "tests/unit/engine/dispatcher/dispatcherTestSupport.h"

namespace {

using namespace dispatcher;
using hxtest::bufferOf;
using hxtest::flowTo;

// Condition that ignores the context and returns the answer given at construction, so the chain
// and rule checks depend only on how ConditionChan combines its members.
class Fixed : public Condition {
public:
    explicit Fixed(bool answer) : m_answer(answer) {}
    bool Apply(const RoutingContext&) const override { return m_answer; }

private:
    bool m_answer;
};

// The chain behaves as a logical AND over its non-null members: an empty chain is false, but a
// chain holding only nullptr is true, because the null member is skipped rather than treated as
// false.
TEST(ConditionChan, EmptyIsFalseAndNullMembersAreSkipped) {
    const RoutingContext context = flowTo("10.0.0.1", 80);
    ConditionChan empty;
    EXPECT_FALSE(empty.Apply(context));
    ConditionChan onlyNull;
    onlyNull.Add(nullptr);
    EXPECT_TRUE(onlyNull.Apply(context));
    ConditionChan mixed;
    mixed.Add(std::make_shared<Fixed>(true));
    mixed.Add(nullptr);
    mixed.Add(std::make_shared<Fixed>(false));
    // One false member is enough to make the whole chain false, wherever it sits relative to the
    // null.
    EXPECT_FALSE(mixed.Apply(context));

    auto chain = std::make_shared<ConditionChan>();
    chain->Add(std::make_shared<Fixed>(true));
    EXPECT_TRUE(Rule("direct", chain).Apply(context));
    EXPECT_EQ(Rule("direct", chain).tag(), "direct");
    // A Rule built without a condition never matches.
    EXPECT_FALSE(Rule("direct", nullptr).Apply(context));
}

TEST(RuleTypeMatcher, DomainAndAddressRules) {
    // The matcher takes the raw numeric rule type, so the enum values are cast first.
    const auto any = static_cast<uint32_t>(RuleType::Any);
    const auto ip = static_cast<uint32_t>(RuleType::Ip);
    const auto domain = static_cast<uint32_t>(RuleType::Domain);
    struct Case {
        uint32_t type;
        uint16_t port;
        const char* domain;
        uint32_t ignore;
        bool expected;
    } cases[] = {
        {domain, 443, "", 0, false},     {domain, 53, "", 0, true},       {domain, 443, "a.com", 0, true},
        {ip, 443, "a.com", 0, false},    {ip, 443, "", 0, true},          {ip, 53, "a.com", 0, true},
        {any, 443, "", 0, true},         {any, 443, "a.com", 0, true},    {domain, 443, "", 0x100, true},
        {ip, 443, "a.com", 0x100, true}, {domain, 443, "", 0x0FF, false},
    };
    // Traced from the table: a Domain rule needs a domain or destination port 53, an Ip rule needs
    // no domain or port 53, and Any always matches. Bit 0x100 forces a match, while 0x0FF, which
    // lacks that bit, does not.
    for (const Case& c : cases) {
        RoutingContext context = flowTo("10.0.0.1", c.port);
        context.domain = c.domain;
        context.ignoreMask = c.ignore;
        EXPECT_EQ(RuleTypeMatcher(c.type).Apply(context), c.expected)
            << c.type << " port " << c.port << " '" << c.domain << "' mask " << c.ignore;
    }
}

TEST(IsGameAndExclusive, FlagsAndTheirIgnoreBits) {
    RoutingContext context = flowTo("10.0.0.1", 80);
    context.isGame = 1;
    EXPECT_TRUE(IsGameMatcher("true").Apply(context));
    EXPECT_FALSE(IsGameMatcher("false").Apply(context));
    // Only the exact strings "true" and "false" select a flag value; "yes" does not match even
    // when the flow is a game flow.
    EXPECT_FALSE(IsGameMatcher("yes").Apply(context));
    context.isGame = 0;
    EXPECT_TRUE(IsGameMatcher("false").Apply(context));
    EXPECT_FALSE(IsGameMatcher("true").Apply(context));
    context.ignoreMask = 0x200;
    // Bit 0x200 makes the game check pass even though the flag and the expected value disagree.
    EXPECT_TRUE(IsGameMatcher("true").Apply(context));

    struct Case {
        const char* type;
        uint8_t exclusive;
        uint32_t ignore;
        bool expected;
    } cases[] = {
        {"exclusiveAll", 0, 0, true},
        {"exclusiveAll", 1, 0, true},
        {"exclusiveNormal", 0, 0, true},
        {"exclusiveNormal", 1, 0, false},
        {"exclusiveOnly", 0, 0, false},
        {"exclusiveOnly", 1, 0, true},
        {"exclusiveOnly", 0, 0x400, true},
        {"exclusiveNormal", 1, 0x400, true},
        {"bogus", 0, 0, true},
        {"bogus", 1, 0, true},
    };
    // exclusiveAll and any unknown type match every node, exclusiveNormal matches only
    // non-exclusive nodes, and exclusiveOnly matches only exclusive ones. Bit 0x400 lets both
    // restricted types pass a node that would fail them.
    for (const Case& c : cases) {
        RoutingContext node = flowTo("10.0.0.1", 80);
        node.nodeExclusive = c.exclusive;
        node.ignoreMask = c.ignore;
        EXPECT_EQ(ExclusiveTypeMatcher(c.type).Apply(node), c.expected) << c.type << " " << int(c.exclusive);
    }
}

TEST(PortMatcher, RangesNegationAndTheDnsBits) {
    struct Case {
        const char* list;
        Direction direction;
        uint16_t port;
        uint32_t ignore;
        bool expected;
    } cases[] = {
        {"!80", Direction::Destination, 80, 0, false},
        {"!80", Direction::Destination, 81, 0, true},
        {"100-200", Direction::Destination, 100, 0, true},
        {"100-200", Direction::Destination, 200, 0, true},
        {"100-200", Direction::Destination, 99, 0, false},
        {"100-200", Direction::Destination, 201, 0, false},
        {"53", Direction::Destination, 1000, 0, false},
        {"53", Direction::Destination, 1000, 0x080, true},
        {"80", Direction::Destination, 1000, 0x080, false},
        {"53", Direction::Destination, 1000, 0x001, false},
        {"53", Direction::Destination, 53, 0x001, true},
        {"53,443", Direction::Destination, 1000, 0x001, true},
        {"53", Direction::Destination, 1000, 0x081, true},
        {"80", Direction::Destination, 1000, 0x081, true},
        // The source bit leaves a destination matcher alone, and the reverse.
        {"80", Direction::Destination, 1000, 0x002, false},
        {"5000", Direction::Source, 5000, 0, true},
        {"5000", Direction::Source, 5001, 0, false},
        {"53", Direction::Source, 1000, 0x002, false},
        {"5000", Direction::Source, 1000, 0x002, true},
        {"5000", Direction::Source, 1000, 0x001, false},
        {"", Direction::Destination, 80, 0x081, false},
    };
    // Ranges are inclusive at both ends and "!" negates a port. The mask rows pin down how bits
    // 0x001, 0x002 and 0x080 interact with lists holding port 53: for example, "53,443" matches
    // port 1000 under 0x001 while "53" alone does not, and an empty list stays false even under
    // 0x081.
    for (const Case& c : cases) {
        // Port 0 is only a placeholder; the two lines below set both ports before Apply.
        RoutingContext context = flowTo("10.0.0.1", 0);
        (c.direction == Direction::Source ? context.srcPort : context.dstPort) = c.port;
        // The other direction's port never decides.
        (c.direction == Direction::Source ? context.dstPort : context.srcPort) = 80;
        context.ignoreMask = c.ignore;
        EXPECT_EQ(PortMatcher(PortList(c.list), c.direction).Apply(context), c.expected)
            << "'" << c.list << "' port " << c.port << " mask " << c.ignore;
    }
    // A list mixing plain, negated and ranged forms of 53 shows that only the plain "53" entry is
    // recorded with dnsOnly set, and that the full range 1-65535 is kept with its upper bound
    // intact.
    const PortMatcher records(PortList("53,!53,53-54,1-65535"), Direction::Destination);
    ASSERT_EQ(records.ranges().size(), 4u);
    EXPECT_EQ(records.ranges()[0].dnsOnly, 1);
    EXPECT_EQ(records.ranges()[1].dnsOnly, 0);
    EXPECT_EQ(records.ranges()[2].dnsOnly, 0);
    EXPECT_EQ(records.ranges()[3].high, 65535);
}

TEST(StringListMatcher, TransportAndApplicationNames) {
    using Kind = StringListMatcher::Kind;
    // Transport names are matched against the numeric protocol: 6 matches "tcp", 17 "udp" and 1
    // "icmp", while 58 matches neither list.
    const StringListMatcher tcp({"tcp"}, Kind::Transport);
    const StringListMatcher tcpUdp({"tcp", "udp", "icmp"}, Kind::Transport);
    const StringListMatcher tls({"tls"}, Kind::Application);
    RoutingContext context = flowTo("10.0.0.1", 443, 6);
    EXPECT_TRUE(tcp.Apply(context));
    context.protocol = 17;
    EXPECT_FALSE(tcp.Apply(context));
    EXPECT_TRUE(tcpUdp.Apply(context));
    context.protocol = 1;
    EXPECT_TRUE(tcpUdp.Apply(context));
    context.protocol = 58;
    EXPECT_FALSE(tcp.Apply(context));
    EXPECT_FALSE(tcpUdp.Apply(context));
    // Bit 0x010 forces transport matches only; the application matcher stays false under it.
    context.ignoreMask = 0x010;
    EXPECT_TRUE(tcp.Apply(context));
    EXPECT_FALSE(tls.Apply(context));

    context.ignoreMask = 0;
    context.appProtocol = "tls";
    // Application names compare exactly and are case-sensitive, so "TLS" fails. An empty name
    // fails, and so does a matcher built from an empty list.
    EXPECT_TRUE(tls.Apply(context));
    context.appProtocol = "TLS";
    EXPECT_FALSE(tls.Apply(context));
    context.appProtocol = "quic";
    EXPECT_FALSE(tls.Apply(context));
    context.appProtocol = "";
    EXPECT_FALSE(tls.Apply(context));
    EXPECT_FALSE(StringListMatcher({}, Kind::Application).Apply(context));
    context.ignoreMask = 0x020;
    // Bit 0x020 is the application matcher's forcing bit.
    EXPECT_TRUE(tls.Apply(context));
}

TEST(SizeAndCount, PacketSizeAndDatagramNumber) {
    RoutingContext context = flowTo("10.0.0.1", 3074, 17);
    // A size of 100 matches a 100-byte packet but neither a missing packet nor a 101-byte one.
    const SizeTypeMatcher hundred(100);
    EXPECT_FALSE(hundred.Apply(context));
    context.packet = bufferOf(std::string(100, 'x'));
    EXPECT_TRUE(hundred.Apply(context));
    context.packet = bufferOf(std::string(101, 'x'));
    EXPECT_FALSE(hundred.Apply(context));
    context.ignoreMask = 0xFFFFFFFF;  // no ignore bit of its own
    EXPECT_FALSE(hundred.Apply(context));

    // Traced from the rows: with a limit of 3, packet counts 1 and 3 match and 4 does not; a limit
    // of 0 matches any count, and a negative count matches too.
    struct Case {
        uint32_t count;
        int32_t packetCount;
        bool expected;
    } cases[] = {
        {3, 1, true},
        {3, 3, true},
        {3, 4, false},
        {0, 1000, true},
        {3, -1, true},
        // A count above the signed range compares as negative.
        {0x80000000u, 1, false},
    };
    for (const Case& c : cases) {
        context.packetCount = c.packetCount;
        EXPECT_EQ(PacketCountMatcher(c.count).Apply(context), c.expected) << c.count << " " << c.packetCount;
    }
}

TEST(HexMatcher, PatternsAndOffsets) {
    // Parsing rows: without an "offset:" prefix the offset is -1, and digits are read in either
    // case with surrounding spaces trimmed. An odd digit count puts the last digit in its own low
    // nibble ("abc" gives ab 0c). A non-numeric, empty or doubled offset leaves no pattern and
    // offset -1, and an oversized offset is clamped to 2147483647.
    struct Parse {
        const char* text;
        int32_t offset;
        std::string bytes;
    } parses[] = {
        {"abcd", -1, "\xab\xcd"},
        {"2:abcd", 2, "\xab\xcd"},
        {"abc", -1, std::string("\xab\x0c", 2)},
        {"ABcd", -1, "\xab\xcd"},
        {" 2 : abcd ", 2, "\xab\xcd"},
        {"x:abcd", -1, ""},
        {"1:2:3", -1, ""},
        {":abcd", -1, ""},
        {"zz", -1, std::string(1, '\0')},
        {"-f", -1, "\xf1"},
        {"99999999999:ab", 2147483647, "\xab"},
    };
    for (const Parse& p : parses) {
        const HexMatcher matcher(p.text);
        EXPECT_EQ(matcher.offset(), p.offset) << p.text;
        EXPECT_EQ(matcher.patternBytes(), p.bytes) << p.text;
    }

    // With an offset, the bytes must sit exactly at that position and fit inside the payload.
    // Without one, they may appear anywhere. An empty pattern never matches, and the clamped
    // offset lies past any payload.
    struct Case {
        const char* pattern;
        std::string payload;
        bool expected;
    } cases[] = {
        {"2:abcd", std::string("\x00\x11\xab\xcd", 4), true},
        {"2:abcd", std::string("\x00\xab\xcd", 3), false},
        {"2:abcd", std::string("\xab\xcd\x00\x00", 4), false},
        {"2:abcd", std::string("\x00\x11\xab", 3), false},
        {"2:abcd", std::string("\x00", 1), false},
        {"0:abcd", std::string("\xab\xcd", 2), true},
        {"abcd", std::string("\x00\xab\xcd", 3), true},
        {"abcd", std::string("\x00\xab\xce", 3), false},
        {"abcd", "", false},
        {"x:abcd", std::string("\xab\xcd", 2), false},
        {"1:2:3", std::string("\x01\x02\x03", 3), false},
        {"99999999999:ab", std::string("\xab", 1), false},
    };
    for (const Case& c : cases) {
        RoutingContext context = flowTo("10.0.0.1", 3074, 17);
        context.payload = c.payload;
        EXPECT_EQ(HexMatcher(c.pattern).Apply(context), c.expected) << c.pattern;
    }
}

// Builds one geosite domain entry of the given type and value for the matcher tables below.
routercommon::Domain entry(routercommon::Domain_Type type, const std::string& value) {
    routercommon::Domain domain;
    domain.set_type(type);
    domain.set_value(value);
    return domain;
}

// Of the seven entries only four are kept: the unclosed regex, the root domain with a space and
// "!", and the unknown type 9 are dropped.
TEST(DomainMatcher, EntriesOfEveryKindInBothIndexes) {
    const std::vector<routercommon::Domain> entries = {
        entry(routercommon::Domain_Type_RootDomain, "Example.COM"),
        entry(routercommon::Domain_Type_Regex, "(unclosed"),
        entry(routercommon::Domain_Type_Regex, "^api[0-9]+\\.game\\.net$"),
        entry(routercommon::Domain_Type_Full, "exact.org"),
        entry(routercommon::Domain_Type_Plain, "keyword"),
        entry(routercommon::Domain_Type_RootDomain, "bad domain!"),
        entry(static_cast<routercommon::Domain_Type>(9), "other.kind"),
    };
    struct Case {
        const char* domain;
        bool expected;
    } cases[] = {
        {"img.example.com", true}, {"example.com", true}, {"notexample.com", false}, {"api7.game.net", true},
        {"api.game.net", false},   {"exact.org", true},   {"sub.exact.org", false},  {"a-keyword-b.io", true},
        {"other.kind", false},     {"", false},
    };
    // Both index kinds must give the same answers. Root domains match case-insensitively, on
    // themselves and their subdomains but not on a longer label ("notexample.com"). Full entries
    // match only exactly, plain entries match as substrings and regexes match whole names. An
    // empty domain never matches.
    for (const char* kind : {"mph", "linear"}) {
        const DomainMatcher matcher(kind, entries);
        EXPECT_EQ(matcher.size(), 4u) << kind;
        for (const Case& c : cases) {
            RoutingContext context = flowTo("10.0.0.1", 443);
            context.domain = c.domain;
            EXPECT_EQ(matcher.Apply(context), c.expected) << kind << " " << c.domain;
            // Bit 0x040 forces a match for every domain, including the empty one.
            context.ignoreMask = 0x040;
            EXPECT_TRUE(matcher.Apply(context)) << kind << " " << c.domain;
        }
    }

    // Entries borrowed from a domain list.
    const std::vector<const routercommon::Domain*> borrowed = {&entries[3], nullptr};
    // The null pointer in the borrowed list is skipped, and the remaining entry still matches.
    const DomainMatcher fromList("mph", borrowed);
    RoutingContext context = flowTo("10.0.0.1", 443);
    context.domain = "exact.org";
    EXPECT_TRUE(fromList.Apply(context));
    // A rule whose only entry gives no matcher matches no flow.
    const DomainMatcher none(
        "mph", std::vector<routercommon::Domain>{entry(routercommon::Domain_Type_RootDomain, "")});
    EXPECT_FALSE(none.Apply(context));
    context.domain = "";
    // The matcher with no usable entries stays false for both a named and an empty domain.
    EXPECT_FALSE(none.Apply(context));
}

}  // namespace

/*
 * Tests how one JSON rule object becomes a RoutingRuleConfig record through
 * RoutingConfigParser::ParseRule, and how BuildCondition turns that record into a condition chain
 * applied to a RoutingContext. Each test parses with a parser built on an empty document and a
 * manager that holds one tunnel outbound tagged "t". It then checks the record's fields, its
 * ruleType (Any, Ip or Domain), or which flows the chain accepts. ParseDomainEntry is also tested
 * on its own for the prefixed forms of a domain text. One test swaps the process-wide geosite
 * matcher with StoreGeoSiteMatch and restores the earlier matcher at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dispatcher/router/buildCondition.h"
#include "engine/dispatcher/router/conditionChan.h"
#include "engine/dispatcher/router/routingConfigParser.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "engine/geosite/geoSiteMatch.h"
#include "proto/geosite.pb.h"
#include "tests/unit/engine/dispatcher/routingTestSupport.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using namespace dispatcher;
using hxtest::json;

// The rule types as the plain integers that RoutingRuleConfig::ruleType stores, so they compare
// directly.
constexpr uint32_t kAny = static_cast<uint32_t>(RuleType::Any);
constexpr uint32_t kIp = static_cast<uint32_t>(RuleType::Ip);
constexpr uint32_t kDomain = static_cast<uint32_t>(RuleType::Domain);

class RuleDocument : public ::testing::Test {
protected:
    std::shared_ptr<RoutingRuleConfig> parse(const std::string& rule) {
        return m_parser.ParseRule(json(rule));
    }

    hxtest::LogLines m_log;
    rapidjson::Document m_empty{rapidjson::kObjectType};
    // Declared after m_empty because the parser is built from it, and members initialise in
    // declaration order.
    RoutingConfigParser m_parser{m_empty, hxtest::managerOf(R"([{"tag":"t","handler":"tunnel"}])")};
};

// Flattens a rule's domain entries to (type, value) pairs so that whole lists compare in one
// EXPECT_EQ.
std::vector<std::pair<int, std::string>> entriesOf(const RoutingRuleConfig& rule) {
    std::vector<std::pair<int, std::string>> entries;
    for (const auto& domain : rule.domains) entries.emplace_back(domain.type(), domain.value());
    return entries;
}

TEST_F(RuleDocument, OutboundTagIsRequiredOnlyWhenPresent) {
    // An outboundTag that is present but empty rejects the rule, and the rule's text is logged
    // with the message.
    EXPECT_EQ(parse(R"({"outboundTag":"","dport":"80"})"), nullptr);
    EXPECT_EQ(m_log.count("this rule has no outbound key,{\"outboundTag\":\"\",\"dport\":\"80\"}"), 1u);
    // A rule with no outboundTag key at all is kept, with an empty tag.
    auto untagged = parse(R"({"dport":"80"})");
    ASSERT_TRUE(untagged);
    EXPECT_EQ(untagged->outboundTag, "");
    // A tag that is not a string is accepted as well.
    ASSERT_TRUE(parse(R"({"outboundTag":5})"));
    // Not an object: nothing to route.
    EXPECT_EQ(parse(R"("t")"), nullptr);
    EXPECT_EQ(parse("[1]"), nullptr);

    // Only a tag: one rule-type condition, which every flow satisfies.
    auto plain = parse(R"({"outboundTag":"t"})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->ruleType, kAny);
    auto chain = BuildCondition(*plain);
    ASSERT_TRUE(chain);
    // The single condition is the rule-type check, and Any lets both a bare address flow and a
    // named flow through.
    EXPECT_EQ(chain->size(), 1u);
    EXPECT_TRUE(chain->Apply(*hxtest::contextTo("10.0.0.1", 443)));
    EXPECT_TRUE(chain->Apply(*hxtest::contextTo("10.0.0.1", 443, "a.com")));
}

TEST_F(RuleDocument, DomainRulesRefuseAddressesUnlessTheyAdmitDns) {
    // A domain rule that also has an address key is rejected, even when the address array is
    // empty.
    EXPECT_EQ(parse(R"({"outboundTag":"t","domains":["full:a.com"],"dip":[]})"), nullptr);
    EXPECT_EQ(m_log.count("this is a domain rule but has ip condition 0, 2"), 1u);
    EXPECT_EQ(parse(R"({"outboundTag":"t","domains":["full:a.com"],"sipv6":["::1"]})"), nullptr);

    // Each dport text admits port 53: as an exact port, inside the range 1-100, or as anything but
    // 80. With such a port list the rule is kept with type Any instead of being rejected, and its
    // domain entry is unchanged.
    for (const char* dport : {"53", "1-100", "!80"}) {
        auto rule = parse(std::string(R"({"outboundTag":"t","domains":["full:a.com"],"dip":[],"dport":")") +
                          dport + "\"}");
        ASSERT_TRUE(rule) << dport;
        EXPECT_EQ(rule->ruleType, kAny) << dport;
        // Type 3 is the full: form of a domain entry.
        EXPECT_EQ(entriesOf(*rule), (std::vector<std::pair<int, std::string>>{{3, "a.com"}}));
    }
    // Addresses with a DNS port list stay an Any rule too.
    auto dns = parse(R"({"outboundTag":"t","dport":"53","dip":["10.0.0.1"],"domains":["a.com"]})");
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->ruleType, kAny);
    // Keys are read in a fixed order, whatever the document's: domains first.
    EXPECT_EQ(parse(R"({"outboundTag":"t","dip":["10.0.0.1"],"domains":["a.com"]})"), nullptr);
    EXPECT_EQ(m_log.count("this is a domain rule but has ip condition 0, 2"), 3u);
}

TEST_F(RuleDocument, DomainEntryTexts) {
    using Entries = std::vector<std::pair<int, std::string>>;
    struct Case {
        std::string text;
        Entries entries;
    };
    // Only the four exact lower-case prefixes are recognised: keyword 0, regexp 1, domain 2, full
    // 3. Any other text, including regex: or Full:, becomes one type-2 entry holding the whole
    // text. A known prefix with nothing after it yields no entry, while the bare empty text yields
    // one empty type-2 entry. The geosite entries yield nothing with the matcher current at this
    // point.
    const Case cases[] = {
        {"regexp:^a.*$", {{1, "^a.*$"}}},
        {"domain:Example.COM", {{2, "Example.COM"}}},
        {"full:a.com", {{3, "a.com"}}},
        {"keyword:game", {{0, "game"}}},
        {"example.com", {{2, "example.com"}}},
        {"regex:^a", {{2, "regex:^a"}}},
        {"Full:a.com", {{2, "Full:a.com"}}},
        {"", {{2, ""}}},
        {"full:", {}},
        {"keyword:", {}},
        {"geosite:", {}},
        {"geosite:cn", {}},
    };
    for (const Case& c : cases) {
        Entries got;
        for (const auto& domain : ParseDomainEntry(c.text)) got.emplace_back(domain.type(), domain.value());
        EXPECT_EQ(got, c.entries) << c.text;
    }

    // The empty full: entry and the number 5 both add nothing, so with no domains left the rule
    // falls back to Any.
    auto empty = parse(R"({"outboundTag":"t","domains":["full:",5]})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ruleType, kAny);
    EXPECT_TRUE(empty->domains.empty());
    // The empty text is a root domain that no host name matches.
    auto blank = parse(R"({"outboundTag":"t","domains":[""]})");
    ASSERT_TRUE(blank);
    // Unlike full:, the empty text does leave an entry, so this rule counts as a domain rule.
    EXPECT_EQ(blank->ruleType, kDomain);
    EXPECT_EQ(entriesOf(*blank), (Entries{{2, ""}}));
    auto chain = BuildCondition(*blank);
    ASSERT_TRUE(chain);
    EXPECT_FALSE(chain->Apply(*hxtest::contextTo("10.0.0.1", 443, "a.com")));
}

TEST_F(RuleDocument, GeoSiteEntriesAreCopiedOutOfTheSharedList) {
    routercommon::GeoSiteList list;
    auto* site = list.add_entries();
    site->set_country_code("games");
    auto* domain = site->add_domains();
    domain->set_type(routercommon::Domain_Type_RootDomain);
    domain->set_value("play.example");
    domain = site->add_domains();
    domain->set_type(routercommon::Domain_Type_Full);
    domain->set_value("exact.example");
    // A matcher loaded from a serialized list with one site, games, that holds a root-domain entry
    // and a full entry.
    auto sites = std::make_shared<Router::GeoSiteMatch>("mph");
    ASSERT_TRUE(sites->loadGeoSiteListFromBytes(list.SerializeAsString()));
    // The current shared matcher is saved so that the last line of the test can put it back.
    const auto previous = LoadGeoSiteMatch();
    StoreGeoSiteMatch(sites);
    // From here the parse below reaches the games matcher only through the shared slot.
    sites.reset();

    // geosite:none names no site in the list and adds nothing.
    auto rule = parse(R"({"outboundTag":"t","domains":["geosite:games","geosite:none"]})");
    // Another game's dispatcher replaces the shared list before the router
    // is built: the rule's entries stay its own.
    StoreGeoSiteMatch(std::make_shared<Router::GeoSiteMatch>("mph"));
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->ruleType, kDomain);
    // RootDomain comes out as type 2 and Full as type 3, the same numbers that the domain: and
    // full: prefixes give.
    EXPECT_EQ(entriesOf(*rule),
              (std::vector<std::pair<int, std::string>>{{2, "play.example"}, {3, "exact.example"}}));
    auto chain = BuildCondition(*rule);
    ASSERT_TRUE(chain);
    EXPECT_TRUE(chain->Apply(*hxtest::contextTo("10.0.0.1", 443, "www.play.example")));
    // The full entry matches only the exact name exact.example, so a subdomain of it fails.
    EXPECT_FALSE(chain->Apply(*hxtest::contextTo("10.0.0.1", 443, "www.exact.example")));
    // An empty shared matcher gives nothing.
    auto none = parse(R"({"outboundTag":"t","domains":["geosite:games"]})");
    ASSERT_TRUE(none);
    // The replacement matcher holds no sites, so geosite:games now expands to nothing.
    EXPECT_TRUE(none->domains.empty());
    StoreGeoSiteMatch(previous);
}

TEST_F(RuleDocument, AddressesPortsAndNames) {
    // dip and dipv6 both fill dip, and sip and sipv6 both fill sip, with non-string elements
    // dropped. The protocol texts are split on commas, trimmed, and cleared of empty pieces. The
    // unknown key ignored has no effect.
    auto rule = parse(R"({"outboundTag":"t","dip":[1,"10.0.0.1"],"dipv6":["2001:db8::1"],
                          "sip":["192.168.0.0/16"],"sipv6":[null,"fe80::1"],"dport":"80,443","sport":"1000-2000",
                          "transportProtocol":"tcp,,   ,udp","appProtocol":" tls , http","ignored":true})");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->ruleType, kIp);
    EXPECT_EQ(rule->dip, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
    EXPECT_EQ(rule->sip, (std::vector<std::string>{"192.168.0.0/16", "fe80::1"}));
    ASSERT_TRUE(rule->dport);
    // "80,443" gives two port ranges and "1000-2000" gives one.
    EXPECT_EQ(rule->dport->ranges().size(), 2u);
    ASSERT_TRUE(rule->sport);
    EXPECT_EQ(rule->sport->ranges().size(), 1u);
    EXPECT_EQ(rule->transportProtocol, (std::vector<std::string>{"tcp", "udp"}));
    EXPECT_EQ(rule->appProtocol, (std::vector<std::string>{"tls", "http"}));

    // A non-string element alone still marks an address rule.
    auto numeric = parse(R"({"outboundTag":"t","dip":[1]})");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->ruleType, kIp);
    EXPECT_TRUE(numeric->dip.empty());
    // Keys of the wrong type are ignored.
    auto wrong = parse(R"({"outboundTag":"t","dport":80,"dip":"10.0.0.1","domains":"a.com",
                           "transportProtocol":["tcp"],"appProtocol":""})");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->ruleType, kAny);
    EXPECT_FALSE(wrong->dport);
    EXPECT_TRUE(wrong->dip.empty() && wrong->domains.empty() && wrong->transportProtocol.empty() &&
                wrong->appProtocol.empty());
}

TEST_F(RuleDocument, GameExclusivityAndPacketKeys) {
    // isGame accepts only certain texts, and "yes" rejects the whole rule with a log line.
    EXPECT_EQ(parse(R"({"outboundTag":"t","isGame":"yes"})"), nullptr);
    EXPECT_EQ(m_log.count("isGame config is invalid yes"), 1u);
    auto game = parse(R"({"outboundTag":"t","isGame":"true","nodeExclusive":"exclusiveOnly"})");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->isGame, "true");
    EXPECT_EQ(game->nodeExclusive, "exclusiveOnly");
    // An empty isGame is kept. An unknown nodeExclusive does not reject the rule: it is logged and
    // stored as empty.
    auto lenient = parse(R"({"outboundTag":"t","isGame":"","nodeExclusive":"all"})");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->isGame, "");
    EXPECT_EQ(lenient->nodeExclusive, "");
    EXPECT_EQ(m_log.count("exclusiveType is illegal"), 1u);

    struct Case {
        const char* value;
        uint32_t stored;
    };
    // These are the values stored in both packetSize and packetCount. A fraction, a quoted number
    // and 4294967295 all store 0. -1 stores 4294967295, which is -1 as a uint32, and 2147483647 is
    // kept unchanged.
    const Case cases[] = {{"1.5", 0},   {"\"100\"", 0},    {"-1", 4294967295u},
                          {"100", 100}, {"4294967295", 0}, {"2147483647", 2147483647u}};
    for (const Case& c : cases) {
        auto rule = parse(std::string(R"({"outboundTag":"t","packetSize":)") + c.value +
                          R"(,"packetCount":)" + c.value + "}");
        ASSERT_TRUE(rule) << c.value;
        EXPECT_EQ(rule->packetSize, c.stored) << c.value;
        EXPECT_EQ(rule->packetCount, c.stored) << c.value;
    }
    auto content = parse(R"({"outboundTag":"t","packetContent":"2:abcd"})");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->packetContent, "2:abcd");
    // A rule with only a tag and packet keys logs rule type 0.
    EXPECT_TRUE(m_log.has("parse rule type 0"));
}

TEST_F(RuleDocument, ConditionsAreChainedFromTheRecord) {
    auto rule = parse(R"({"outboundTag":"t","dport":"443","sport":"40000","transportProtocol":"tcp",
                          "appProtocol":"tls","isGame":"false","nodeExclusive":"exclusiveAll",
                          "packetSize":3,"packetCount":2,"packetContent":"abcd","dip":["10.0.0.0/8"],
                          "sip":["192.168.1.0/24"]})");
    ASSERT_TRUE(rule);
    auto chain = BuildCondition(*rule);
    ASSERT_TRUE(chain);
    // Each key set in this record contributes to the chain, and there are twelve conditions in
    // all.
    EXPECT_EQ(chain->size(), 12u);
    auto context = hxtest::contextTo("10.1.2.3", 443);
    context->appProtocol = "tls";
    // A packet, a payload and a count are supplied so that the packet-size, packet-count and
    // content conditions have data to test. The payload's first two bytes are written as abcd in
    // packetContent.
    context->packet = hxproxy::BufferAllocated::create(16, 0);
    context->packet->write(reinterpret_cast<const unsigned char*>("\xab\xcd\x00"), 3);
    context->payload = std::string("\xab\xcd\x00", 3);
    context->packetCount = 1;
    EXPECT_TRUE(chain->Apply(*context));
    context->srcAddr = "192.168.2.9";
    EXPECT_FALSE(chain->Apply(*context));

    RoutingRuleConfig illegal;
    illegal.outboundTag = "t";
    // 3 is not a rule type the builder handles, so it returns null and logs the value.
    illegal.ruleType = 3;
    EXPECT_EQ(BuildCondition(illegal), nullptr);
    EXPECT_EQ(m_log.count("illegal rule type 3"), 1u);
    // An address that does not parse throws out of the builder; the router
    // drops the rule.
    RoutingRuleConfig badAddress;
    badAddress.dip = {"10.0.0.256"};
    EXPECT_ANY_THROW(BuildCondition(badAddress));
}

}  // namespace

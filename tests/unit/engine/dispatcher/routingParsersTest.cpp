/*
 * Tests the routing configuration parsers as the dispatcher chains them: NonConfigParser, then
 * HardcodeConfigParser, then RoutingConfigParser when the divert object holds a "dispatcher"
 * object, then DefaultConfigParser. Each parser appends rules to one RoutingConfig in chain order,
 * adds handlers its rules need to the shared OutboundManager, and asks the recording backend for
 * routes. The cases compare a compact summary of the rules and read log lines and backend routes.
 * They reset g_dispatcherRouterExtraRuleCount before each run and set ClientConfigure's table
 * index around each case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/dispatcher/proxy/outboundHandler.h"
#include "engine/dispatcher/proxy/tunnelOutbound.h"
#include "engine/dispatcher/router/defaultConfigParser.h"
#include "engine/dispatcher/router/hardcodeConfigParser.h"
#include "engine/dispatcher/router/nonConfigParser.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingConfigParser.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "tests/unit/engine/dispatcher/routingTestSupport.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using namespace dispatcher;
using hxtest::json;

// A comparable view of one rule, holding its tag, parsed type and port ranges, so whole rule lists
// compare in one assertion.
struct Summary {
    std::string tag;
    uint32_t type;
    std::vector<std::pair<uint32_t, uint32_t>> dport;  // low, high; negated as high + 100000
    bool operator==(const Summary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Summary& s) {
    out << "(" << s.tag << ", " << s.type << ",";
    for (auto [low, high] : s.dport) out << " " << low << "-" << high;
    return out << ")";
}

// A negated range is encoded by adding 100000 to its high end, so "not 53" becomes {53, 100053}
// while plain 53 stays {53, 53}.
std::vector<Summary> summaryOf(const RoutingConfig& config) {
    std::vector<Summary> out;
    for (const auto& rule : config.rules) {
        Summary s{rule->outboundTag, rule->ruleType, {}};
        if (rule->dport) {
            for (const auto& range : rule->dport->ranges())
                s.dport.emplace_back(range->low, range->high + (range->negated ? 100000 : 0));
        }
        out.push_back(s);
    }
    return out;
}

const std::pair<uint32_t, uint32_t> kNot53{53, 100053};
const std::pair<uint32_t, uint32_t> k53{53, 53};
// Rule types as the rows below show them: 0 for rules with no address or domain list, 1 for
// address rules and 2 for domain rules.
constexpr uint32_t kParsedAny = 0, kParsedIp = 1, kParsedDomain = 2;

// The dispatcher's chain over one divert object.
class ParserChain : public ::testing::Test {
protected:
    // SetNext returns the parser it appended, so each link goes after the last one, and Parse on
    // the head runs the whole chain into one config.
    std::shared_ptr<RoutingConfig> run(const std::string& divertText, const std::string& outbounds) {
        const auto divert = json(divertText);
        manager = hxtest::managerOf(outbounds);
        auto config = std::make_shared<RoutingConfig>();
        // The hardcode parser sets this global, so it is cleared before each run.
        g_dispatcherRouterExtraRuleCount = 0;
        auto head = std::make_shared<NonConfigParser>(manager, backend);
        auto link = head->SetNext(std::make_shared<HardcodeConfigParser>(
            manager, std::vector<std::string>{}, std::vector<std::string>{}, backend));
        auto dispatcherObject = divert.FindMember("dispatcher");
        // Without an object under "dispatcher", the routing parser is left out of the chain rather
        // than run empty.
        if (dispatcherObject != divert.MemberEnd() && dispatcherObject->value.IsObject())
            link = link->SetNext(
                std::make_shared<RoutingConfigParser>(dispatcherObject->value, manager, backend));
        link->SetNext(std::make_shared<DefaultConfigParser>(divert, manager, backend));
        head->Parse(config);
        return config;
    }

    void SetUp() override {
        // The table index lives in the shared ClientConfigure; it is set to 3 for each case and
        // restored in TearDown.
        m_previousTable = hxproxy::ClientConfigure::instance()->m_tableIndex;
        hxproxy::ClientConfigure::instance()->m_tableIndex = 3;
    }
    void TearDown() override { hxproxy::ClientConfigure::instance()->m_tableIndex = m_previousTable; }

    hxtest::LogLines log;
    std::shared_ptr<OutboundManager> manager;
    std::shared_ptr<hxtest::RecordingBackend> backend = std::make_shared<hxtest::RecordingBackend>();

private:
    int32_t m_previousTable = -1;
};

TEST_F(ParserChain, DocumentRulesThenDefaultRules) {
    auto config = run(R"({"defaultRoutingHandler":"local","defaultDnsHandler":"tunnel",
                          "defaultDomainHandler":"local",
                          "dispatcher":{"routing":{"rules":[
                              {"outboundTag":"proxy","dip":["10.0.0.0/8"]},
                              {"outboundTag":"direct","domains":["a.com"]}]}}})",
                      R"([{"tag":"proxy","handler":"tunnel"},{"tag":"direct","handler":"local"}])");
    // Document rules come first, then three defaults: an address rule for every port but 53, an
    // any-rule for port 53, and a domain rule for every port but 53. The local defaults reuse
    // "direct", and the DNS tunnel default is created as "default_dns" with an empty divertType.
    EXPECT_EQ(summaryOf(*config), (std::vector<Summary>{{"proxy", kParsedIp, {}},
                                                        {"direct", kParsedDomain, {}},
                                                        {"direct", kParsedIp, {kNot53}},
                                                        {"default_dns", kParsedAny, {k53}},
                                                        {"direct", kParsedDomain, {kNot53}}}));
    auto dns = manager->GetHandler("default_dns");
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->GetHandlerType(), "tunnel");
    auto wrap = std::dynamic_pointer_cast<WrapHandler>(dns);
    ASSERT_TRUE(wrap);
    EXPECT_EQ(std::dynamic_pointer_cast<TunnelOutbound>(wrap->outbound())->divertType(), "");
    EXPECT_EQ(manager->GetHandler("default_routing"), nullptr);
    EXPECT_EQ(g_dispatcherRouterExtraRuleCount.load(), 0u);
    EXPECT_TRUE(log.has("rule totaol count 5"));
    EXPECT_TRUE(log.has("addRuleCount g_dispatcherRouterExtraRuleCount 0"));
    // Only the proxy rule's network goes to the backend, because its handler is a tunnel while the
    // direct rule's handler is local.
    EXPECT_EQ(backend->routes, std::vector<std::string>{"1 10.0.0.0/8"});
}

TEST_F(ParserChain, DivertTypeHandlersGetTunnelOutbounds) {
    // "proxy" is no base handler type, so the routing default becomes a tunnel outbound tagged
    // "default_routing_to_proxy" whose divertType is that name; "block" and "local" keep their own
    // types.
    auto config = run(R"({"defaultRoutingHandler":"proxy","defaultDnsHandler":"block",
                          "defaultDomainHandler":"local"})",
                      "[]");
    EXPECT_EQ(summaryOf(*config), (std::vector<Summary>{{"default_routing_to_proxy", kParsedIp, {kNot53}},
                                                        {"default_dns", kParsedAny, {k53}},
                                                        {"default_domain", kParsedDomain, {kNot53}}}));
    auto proxy = std::dynamic_pointer_cast<WrapHandler>(manager->GetHandler("default_routing_to_proxy"));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->GetHandlerType(), "tunnel");
    EXPECT_EQ(std::dynamic_pointer_cast<TunnelOutbound>(proxy->outbound())->divertType(), "proxy");
    EXPECT_EQ(manager->GetHandler("default_dns")->GetHandlerType(), "block");
    EXPECT_EQ(manager->GetHandler("default_domain")->GetHandlerType(), "local");
    // No "dispatcher": the routing parser is not in the chain at all.
    EXPECT_FALSE(log.has("routing json has no member routing or routing->rules"));
}

TEST_F(ParserChain, RejectedRuleIsLoggedAndTheOthersKeepTheirOrder) {
    auto config = run(R"({"defaultRoutingHandler":"local","defaultDnsHandler":"local",
                          "defaultDomainHandler":"local",
                          "dispatcher":{"routing":{"rules":[
                              {"outboundTag":"first","dport":"1000"},
                              {"outboundTag":"second","isGame":"yes"},
                              {"outboundTag":"third","dport":"2000"}]}}})",
                      R"([{"tag":"first","handler":"tunnel"},{"tag":"third","handler":"block"}])");
    // The rule at index 1 fails on its isGame value and is logged once, while the rules at 0 and 2
    // keep their order.
    EXPECT_EQ(log.count("ParseRule failed 1"), 1u);
    EXPECT_EQ(log.count("ParseRule failed"), 1u);
    EXPECT_EQ(summaryOf(*config), (std::vector<Summary>{{"first", kParsedAny, {{1000, 1000}}},
                                                        {"third", kParsedAny, {{2000, 2000}}},
                                                        {"default_routing", kParsedIp, {kNot53}},
                                                        {"default_routing", kParsedAny, {k53}},
                                                        {"default_routing", kParsedDomain, {kNot53}}}));
    // The first local outbound created serves the later local defaults.
    EXPECT_EQ(manager->GetHandler("default_routing")->GetHandlerType(), "local");
    // Because the DNS default reused "default_routing", no "default_dns" handler is created.
    EXPECT_EQ(manager->GetHandler("default_dns"), nullptr);
}

TEST_F(ParserChain, MissingRulesStillGiveTheDefaults) {
    // An empty dispatcher object, a routing object without rules, and rules given as an object
    // instead of an array each log once and still yield the three defaults.
    for (const char* dispatcherObject : {R"({})", R"({"routing":{}})", R"({"routing":{"rules":{}}})"}) {
        auto config = run(std::string(R"({"defaultRoutingHandler":"local","defaultDnsHandler":"tunnel",
                                          "defaultDomainHandler":"local","dispatcher":)") +
                              dispatcherObject + "}",
                          "[]");
        EXPECT_EQ(config->rules.size(), 3u) << dispatcherObject;
    }
    EXPECT_EQ(log.count("routing json has no member routing or routing->rules"), 3u);

    // A handler key of the wrong type adds no rule.
    auto config = run(
        R"({"defaultRoutingHandler":1,"defaultDnsHandler":"tunnel","defaultDomainHandler":"local"})", "[]");
    // Only the address default is dropped; the DNS and domain defaults still follow in order.
    EXPECT_EQ(summaryOf(*config),
              (std::vector<Summary>{{"default_dns", kParsedAny, {k53}}, {"default_domain", kParsedDomain, {kNot53}}}));
}

TEST_F(ParserChain, OnlyNonLocalIpv4RulesAddRoutes) {
    // Routes come only from IPv4 entries of "dip" in rules whose handler is not local. The geoip
    // and IPv6 entries add nothing, the "direct" rule is local, "dipv6" and "sip" add no routes,
    // and the unknown tag "nobody" is logged.
    run(R"({"defaultRoutingHandler":"local","defaultDnsHandler":"tunnel","defaultDomainHandler":"local",
            "dispatcher":{"routing":{"rules":[
                {"outboundTag":"proxy","dip":["10.0.0.0/8","geoip:US","2001:db8::1","fe80::1","1:2:3"]},
                {"outboundTag":"direct","dip":["172.16.0.0/12"]},
                {"outboundTag":"nobody","dip":["192.168.0.0/16"]},
                {"outboundTag":"proxy","dipv6":["192.168.1.0/24"],"sip":["192.168.2.0/24"]},
                {"outboundTag":"proxy","dip":["10.0.0.256"]}]}}})",
        R"([{"tag":"proxy","handler":"tunnel"},{"tag":"direct","handler":"local"}])");
    EXPECT_EQ(backend->routes, std::vector<std::string>{"1 10.0.0.0/8"});
    EXPECT_EQ(log.count("AddNonLocalIpToRouteTable get a nullptr handler nobody"), 1u);
    EXPECT_EQ(log.count("add route failed"), 1u);
}

TEST_F(ParserChain, FixedRulesComeFirstAndAreCounted) {
    manager = hxtest::managerOf(R"([{"tag":"direct","handler":"local"}])");
    auto config = std::make_shared<RoutingConfig>();
    // The first list becomes one rule per entry on the local handler "direct" for every port but
    // 53. The second list becomes one address rule on a tunnel handler created as
    // "hardcode_tunnel".
    HardcodeConfigParser parser(manager, {"1.1.1.1", "2.2.2.0/24"}, {"3.3.3.3"}, backend);
    parser.Parse(config);
    EXPECT_EQ(summaryOf(*config),
              (std::vector<Summary>{
                  {"direct", kParsedAny, {kNot53}}, {"direct", kParsedAny, {kNot53}}, {"hardcode_tunnel", kParsedIp, {}}}));
    EXPECT_EQ(config->rules[1]->dip, std::vector<std::string>{"2.2.2.0/24"});
    // The count is 3: two local rules plus one tunnel rule.
    EXPECT_EQ(g_dispatcherRouterExtraRuleCount.load(), 3u);
    EXPECT_TRUE(log.has("add a hardcode rule 2.2.2.0/24 to local, addRuleCount 2"));
    EXPECT_TRUE(log.has("add a hardcode rule 3.3.3.3 to tunnel, addRuleCount:3"));
    EXPECT_EQ(backend->routes, std::vector<std::string>{"1 3.3.3.3/32"});
    EXPECT_EQ(manager->GetHandler("hardcode_tunnel")->GetHandlerType(), "tunnel");
    // The local rules reuse "direct", so no "hardcode_local" handler is created.
    EXPECT_EQ(manager->GetHandler("hardcode_local"), nullptr);

    HardcodeConfigParser empty(manager, {}, {}, backend);
    empty.Parse(config);
    // Parsing empty lists sets the count back to 0 rather than adding to it, and appends no rules.
    EXPECT_EQ(g_dispatcherRouterExtraRuleCount.load(), 0u);
    EXPECT_EQ(config->rules.size(), 3u);
}

}  // namespace

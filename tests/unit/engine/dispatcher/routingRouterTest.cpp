/*
 * Tests how the routing router picks a route from rules built the way a live configuration builds
 * them. HardcodeConfigParser adds its fixed address rules first, then RoutingConfigParser appends
 * the rules parsed from a JSON routing.rules array, and the RoutingRouter takes that one
 * RoutingConfig. Each test picks with PickRoute, with PickRouteByHandlerType in its deep-check or
 * normal pass, or with PickRouteNoLocal against the fixture's OutboundManager. It then checks the
 * tag that comes back and the log lines captured by LogLines. g_dispatcherRouterExtraRuleCount is
 * process-wide state that holds the fixed rule count after routerOf, and the hit lines in the log
 * subtract it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dispatcher/router/hardcodeConfigParser.h"
#include "engine/dispatcher/router/route.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingConfigParser.h"
#include "engine/dispatcher/router/routingRouter.h"
#include "engine/log/nuvixLog.h"
#include "tests/unit/engine/dispatcher/routingTestSupport.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using namespace dispatcher;
using hxtest::contextTo;
using hxtest::json;

// Handlers: "dc" deep check, "direct" and "direct2" local, "proxy" tunnel,
// "drop" block; "ghost" has none.
class Router : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroed before each test because the hit lines subtract it; a count left over from an
        // earlier test's fixed rules would change every expected ruleCount line.
        g_dispatcherRouterExtraRuleCount = 0;
        manager =
            hxtest::managerOf(R"([{"tag":"direct","handler":"local"},{"tag":"direct2","handler":"local"},
                                        {"tag":"proxy","handler":"tunnel"},{"tag":"drop","handler":"block"}])");
        // dc gets a handler typed deepCheck. The deep-check pass accepts only rules whose handler
        // has that type, and the normal and no-local passes pass over it.
        hxtest::addTypedHandler(*manager, "deepCheck", "dc");
    }
    void TearDown() override { g_dispatcherRouterExtraRuleCount = 0; }

    // The rules of a "rules" array text, after the given fixed rules.
    RoutingRouter routerOf(const std::string& rules, std::vector<std::string> fixedIps = {}) {
        auto config = std::make_shared<RoutingConfig>();
        // Runs before the document parser so the fixed address rules sit at the front of
        // config->rules; with an empty IP list it adds none.
        HardcodeConfigParser fixed(manager, {}, std::move(fixedIps));
        fixed.Parse(config);
        // Wraps the array text as routing.rules so RoutingConfigParser reads it as a whole routing
        // document.
        const auto doc = json(R"({"routing":{"rules":)" + rules + "}}");
        RoutingConfigParser parser(doc, manager);
        parser.Parse(config);
        // The router receives the config only after both parsers have filled it; rules whose
        // conditions fail to build are dropped and logged here.
        return RoutingRouter(config);
    }

    // Turns a null route into "(null)" so that a miss and a route with an empty tag compare
    // differently.
    static std::string tagOf(const std::shared_ptr<Route>& route) {
        return route ? route->GetTag() : "(null)";
    }

    // Captures log output for the whole test; tests search it or count lines in it.
    hxtest::LogLines log;
    std::shared_ptr<OutboundManager> manager;
};

TEST_F(Router, DeepCheckPassAndNormalPass) {
    auto router = routerOf(R"([{"outboundTag":"dc"},{"outboundTag":"proxy"}])");
    auto context = contextTo("10.0.0.1", 443);
    // Deep-check pass: only dc's handler has the deepCheck type, so dc wins; the normal pass skips
    // it and takes proxy, the next match.
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(context, manager, true)), "dc");
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(context, manager, false)), "proxy");
    // PickRouteNoLocal passes over the deep-check rule as well.
    EXPECT_EQ(tagOf(router.PickRouteNoLocal(context, manager)), "proxy");
    // Without a handler filter the first rule wins.
    EXPECT_EQ(tagOf(router.PickRoute(context)), "dc");
    // ruleCount is the one-based place of the hit rule in the config; dc is first, so 1.
    EXPECT_TRUE(log.has("pickRouteInternal ruleCount = 1 ,domain:,dstAddr:10.0.0.1:443"));
    EXPECT_TRUE(log.has("order successfully"));
}

TEST_F(Router, NoLocalPrefersOtherRulesThenTheLastLocalMatch) {
    auto first = routerOf(R"([{"outboundTag":"direct"},{"outboundTag":"proxy"}])");
    auto context = contextTo("10.0.0.1", 443);
    // The normal pass takes the first match even when it is local.
    EXPECT_EQ(tagOf(first.PickRouteByHandlerType(context, manager, false)), "direct");
    EXPECT_EQ(tagOf(first.PickRouteNoLocal(context, manager)), "proxy");

    auto locals = routerOf(R"([{"outboundTag":"direct"},{"outboundTag":"direct2"},
                               {"outboundTag":"drop","dport":"80"},{"outboundTag":"dc"}])");
    // Counted before the pick so the check below sees exactly one new line from it: direct2 is
    // config rule 2 and there are no fixed rules, so 2 - 0 = 2.
    const size_t hits = log.count("ruleCount = 2 - 0 = 2 hit,domain:,dstAddr:10.0.0.1:443");
    // direct and direct2 match port 443 and both are local, drop needs port 80, and dc is
    // deep-check. With nothing else left, NoLocal returns the last local match, direct2.
    EXPECT_EQ(tagOf(locals.PickRouteNoLocal(context, manager)), "direct2");
    EXPECT_EQ(log.count("ruleCount = 2 - 0 = 2 hit,domain:,dstAddr:10.0.0.1:443"), hits + 1);
    // On port 80 drop matches and is not local, so it beats both local rules.
    EXPECT_EQ(tagOf(locals.PickRouteNoLocal(contextTo("10.0.0.1", 80), manager)), "drop");
    EXPECT_EQ(tagOf(locals.PickRouteByHandlerType(contextTo("10.0.0.1", 80), manager, true)), "dc");

    auto none = routerOf(R"([{"outboundTag":"direct","dport":"1"},{"outboundTag":"dc"}])");
    // direct needs port 1 and dc is deep-check, so no rule qualifies and the result is null.
    EXPECT_EQ(none.PickRouteNoLocal(context, manager), nullptr);
}

TEST_F(Router, RuleWithoutHandlerIsReportedInEachPass) {
    auto router = routerOf(R"([{"outboundTag":"ghost"},{"outboundTag":"proxy","dport":"443"},
                               {"outboundTag":"drop"}])");
    auto context = contextTo("10.0.0.1", 443);
    // No rule has a deepCheck handler, so the result is null; the handler-less ghost rule is
    // logged along the way.
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(context, manager, true)), "(null)");
    // The normal pass logs ghost too, then takes proxy, which matches port 443.
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(context, manager, false)), "proxy");
    EXPECT_EQ(tagOf(router.PickRouteNoLocal(context, manager)), "proxy");
    // Two lines, one from each PickRouteByHandlerType call; rule 1 is ghost.
    EXPECT_EQ(
        log.count("RoutingRouter PickRouteByHandlerType,but the handler is null rule count in config:1"), 2u);
    EXPECT_EQ(log.count("RoutingRouter PickRouteNoLocal,but the handler is null,rule count in config:1"), 1u);
    // On port 80 proxy's dport fails, so the catch-all drop rule is picked.
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(contextTo("10.0.0.1", 80), manager, false)), "drop");
    // A rule without a tag finds no handler either.
    auto untagged = routerOf(R"([{"dport":"443"},{"outboundTag":"proxy"}])");
    EXPECT_EQ(tagOf(untagged.PickRouteByHandlerType(context, manager, false)), "proxy");
    // PickRoute does not look at handlers, so it returns the untagged first rule, whose tag is
    // empty.
    EXPECT_EQ(tagOf(untagged.PickRoute(context)), "");
}

TEST_F(Router, HitNumbersCountFromTheDocument) {
    // The two fixed IPs become two fixed rules ahead of the document's one rule, so the config
    // holds three.
    auto router = routerOf(R"([{"outboundTag":"proxy","dport":"443"}])", {"1.1.1.1", "2.2.2.2"});
    ASSERT_EQ(g_dispatcherRouterExtraRuleCount.load(), 2u);
    ASSERT_EQ(router.size(), 3u);
    auto context = contextTo("10.0.0.1", 443, "a.example");
    context->dstPort = 443;
    // The fixed rules are address rules: a flow with a domain skips them.
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(context, manager, false)), "proxy");
    // 3 - 2 = 1: proxy is rule 3 of the config and rule 1 of the document.
    EXPECT_EQ(log.count("ruleCount = 3 - 2 = 1 hit,domain:a.example,dstAddr:10.0.0.1:443"), 1u);
}

TEST_F(Router, NullConfigurationAndNullArguments) {
    // A null config gives a router with no rules; every pick on it returns null.
    RoutingRouter router(nullptr);
    EXPECT_EQ(router.size(), 0u);
    auto context = contextTo("10.0.0.1", 443);
    EXPECT_EQ(router.PickRoute(context), nullptr);
    EXPECT_EQ(router.PickRouteByHandlerType(context, manager, true), nullptr);
    EXPECT_EQ(router.PickRouteByHandlerType(context, manager, false), nullptr);
    EXPECT_EQ(router.PickRouteNoLocal(context, manager), nullptr);

    auto rules = routerOf(R"([{"outboundTag":"proxy"}])");
    // With rules present, a null context or a null manager still returns null from each pick.
    EXPECT_EQ(rules.PickRoute(nullptr), nullptr);
    EXPECT_EQ(rules.PickRouteByHandlerType(nullptr, manager, false), nullptr);
    EXPECT_EQ(rules.PickRouteByHandlerType(context, nullptr, false), nullptr);
    EXPECT_EQ(rules.PickRouteNoLocal(context, nullptr), nullptr);

    // Null records are skipped.
    auto config = std::make_shared<RoutingConfig>();
    config->rules.push_back(nullptr);
    EXPECT_EQ(RoutingRouter(config).size(), 0u);
}

TEST_F(Router, RuleWithABadAddressIsDroppedAndTheRestRoutes) {
    auto router = routerOf(R"([{"outboundTag":"drop","dip":["10.0.0.0/8"]},
                               {"outboundTag":"direct","dip":["10.0.0.256"]},
                               {"outboundTag":"direct2","sip":["bad"]},
                               {"outboundTag":"proxy","dip":["192.168.0.0/16","fe80::1"]}])",
                           {"1.1.1.1"});
    EXPECT_EQ(router.size(), 3u);
    // The numbers 2 and 3 in the log lines are the two bad rules' places in the document.
    EXPECT_EQ(log.count("RoutingRouter drop rule 2 of config, its condition is invalid: "), 1u);
    EXPECT_EQ(log.count("RoutingRouter drop rule 3 of config, its condition is invalid: "), 1u);
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(contextTo("10.9.9.9", 443), manager, false)), "drop");
    // proxy's list mixes an IPv4 prefix with an IPv6 address, and the IPv4 part still matches.
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(contextTo("192.168.3.4", 443), manager, false)), "proxy");
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(contextTo("172.16.0.1", 443), manager, false)), "(null)");
}

TEST_F(Router, HitLinesAreLeftOutAboveDebug) {
    auto router = routerOf(R"([{"outboundTag":"proxy"}])");
    // Level 2 suppresses the hit and pickRouteInternal lines that the tests above depend on, while
    // the picks still succeed.
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(2);
    auto context = contextTo("10.0.0.1", 443);
    EXPECT_EQ(tagOf(router.PickRouteByHandlerType(context, manager, false)), "proxy");
    EXPECT_EQ(tagOf(router.PickRoute(context)), "proxy");
    EXPECT_FALSE(log.has("hit,domain"));
    EXPECT_FALSE(log.has("pickRouteInternal"));
    // Set back to 1, the level the other tests' log checks run at.
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
}

}  // namespace

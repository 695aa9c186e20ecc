/*
 * Tests QuintupleRouteManager, which maps a flow's source and destination endpoints to an outbound
 * tag through five-field rules. An empty tag means that no rule matched. Two helpers build
 * endpoints and rules with defaults: UDP, a non-game flow and exclusive action 1. Each test builds
 * a fresh table, adds rules and checks what lookUpRoute returns. Together they cover exclusive
 * actions against the node kind, the game filter, priority and protocol matching, the lookup
 * cache, deletion by exact text, and domain templates that become rules when a DNS answer arrives.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <memory>

#include "engine/divert/quintupleRouteManager.h"
#include "engine/flow/endPointAdapter.h"

namespace hxproxy {
namespace {

// Protocol 17 is UDP; m_isGame is set after construction so the game-flow cases can flip it
// without touching the other constructor arguments.
std::shared_ptr<EndPointAdapter> endpoint(const std::string& ip, uint16_t port, uint8_t protocol = 17,
                                          bool isGame = false) {
    auto ep = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4(ip), port, protocol, "",
                                                false, false);
    ep->m_isGame = isGame;
    return ep;
}

// computePriority runs after every field is set, so the priority reflects which fields are
// specific; a test may still overwrite it afterwards, as the domain-template test does.
QuintupleRoute rule(const std::string& srcIp, uint16_t srcPort, const std::string& destIp, uint16_t destPort,
                    const std::string& tag, uint32_t exclusiveAction = 1, uint8_t isGame = 0,
                    uint8_t protocol = 17) {
    QuintupleRoute r;
    r.srcIp = srcIp;
    r.srcPort = srcPort;
    r.destIp = destIp;
    r.destPort = destPort;
    r.protocol = protocol;
    r.outTag = tag;
    r.exclusiveAction = exclusiveAction;
    r.isGame = isGame;
    r.computePriority();
    return r;
}

TEST(QuintupleRoutes, ExclusiveActionAgainstNodeKind) {
    // Action 1 matches under either node kind, 2 only when the table was built with 0, and 3 only
    // when it was built with 1; a non-match yields the empty tag.
    struct Case {
        uint32_t action;
        uint8_t exclusiveNode;
        bool matches;
    } cases[] = {{2, 0, true}, {2, 1, false}, {3, 0, false}, {3, 1, true}, {1, 0, true}, {1, 1, true}};
    for (const auto& c : cases) {
        QuintupleRouteManager table(c.exclusiveNode);
        table.addRoute(rule("", 0, "198.51.100.7", 0, "tunnel", c.action));
        std::string tag = table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 443));
        EXPECT_EQ(tag, c.matches ? "tunnel" : "") << c.action << "/" << int(c.exclusiveNode);
    }
}

TEST(QuintupleRoutes, GameFlagSelectsFlows) {
    // A rule isGame of 0 or 3 accepts any flow, 1 accepts only game flows and 2 only non-game
    // flows.
    struct Case {
        uint8_t ruleIsGame;
        bool flowIsGame;
        bool matches;
    } cases[] = {{0, true, true},  {0, false, true}, {1, true, true}, {1, false, false},
                 {2, true, false}, {2, false, true}, {3, true, true}, {3, false, true}};
    for (const auto& c : cases) {
        QuintupleRouteManager table(0);
        table.addRoute(rule("", 0, "", 53, "local", 1, c.ruleIsGame));
        std::string tag =
            table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 53, 17, c.flowIsGame));
        EXPECT_EQ(tag, c.matches ? "local" : "") << int(c.ruleIsGame) << "/" << c.flowIsGame;
    }
}

TEST(QuintupleRoutes, HigherPriorityWinsAndProtocolMustMatch) {
    QuintupleRouteManager table(0);
    table.addRoute(rule("", 0, "198.51.100.7", 0, "broad"));
    table.addRoute(rule("", 0, "198.51.100.7", 3074, "narrow"));
    table.addRoute(rule("", 0, "", 0, "tcp-only", 1, 0, 6));
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 3074)), "narrow");
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 80)), "broad");
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("203.0.113.1", 80)), "");
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("203.0.113.1", 80, 6)), "tcp-only");
}

TEST(QuintupleRoutes, CacheIgnoresSourceAddressAndIsClearedByChanges) {
    QuintupleRouteManager table(0);
    table.addRoute(rule("10.0.0.2", 0, "198.51.100.7", 0, "tunnel"));
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 443)), "tunnel");
    EXPECT_EQ(table.cachedFlowCount(), 1u);
    // Same key fields from another source address: answered from the cache.
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.99", 5000), endpoint("198.51.100.7", 443)), "tunnel");
    table.addRoute(rule("", 0, "203.0.113.9", 0, "other"));
    EXPECT_EQ(table.cachedFlowCount(), 0u);
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.99", 5000), endpoint("198.51.100.7", 443)), "");
}

TEST(QuintupleRoutes, DeleteComparesTextsExactly) {
    QuintupleRouteManager table(0);
    table.addRoute(rule("", 0, "198.51.100.7", 0, "tunnel"));
    table.deleteRoute(rule("0.0.0.0", 0, "198.51.100.7", 0, "whatever"));
    EXPECT_EQ(table.routeCount(), 1u);
    table.deleteRoute(rule("", 0, "198.51.100.7", 0, "whatever"));
    EXPECT_EQ(table.routeCount(), 0u);
    table.deleteRoute(rule("", 0, "198.51.100.7", 0, "whatever"));  // nothing to remove is fine
}

TEST(QuintupleRoutes, DomainTemplatesBecomeRulesOnAnswers) {
    QuintupleRouteManager table(0);
    // An answer for a domain with no templates adds no rules.
    table.updateDomainIp("198.51.100.7", "game.example");
    EXPECT_EQ(table.routeCount(), 0u);
    QuintupleRoute t1 = rule("", 0, "", 3074, "tunnel");
    t1.priority = 2;  // the domain counts as a specific field
    QuintupleRoute t2 = rule("", 0, "", 0, "hap");
    t2.priority = 1;
    table.addDomainRoute("game.example", t1);
    table.addDomainRoute("game.example", t2);
    // Templates alone are not rules: nothing matches until an address is reported for the domain.
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 3074)), "");
    table.updateDomainIp("198.51.100.7", "game.example");
    EXPECT_EQ(table.routeCount(), 2u);
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 3074)), "tunnel");
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.7", 80)), "hap");
    EXPECT_EQ(table.lookUpRoute(endpoint("10.0.0.2", 5000), endpoint("198.51.100.8", 80)), "");
    table.updateDomainIp("198.51.100.7", "game.example");  // a repeated answer adds nothing
    EXPECT_EQ(table.routeCount(), 2u);
    // clear drops the domain templates too, so a later answer has nothing to turn into rules.
    table.clear();
    EXPECT_EQ(table.routeCount(), 0u);
    table.updateDomainIp("198.51.100.7", "game.example");
    EXPECT_EQ(table.routeCount(), 0u);
}

}  // namespace
}  // namespace hxproxy

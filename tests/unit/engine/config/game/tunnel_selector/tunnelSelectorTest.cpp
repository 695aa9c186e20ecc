/*
 * Tests the tunnel selector: parsing of its config section, the echo-node and game-server tables,
 * the latency collector, and the per-flow choice between a region's tunnel and "local". Parse
 * cases feed whole documents to TunnelSelectorE::parse. The echo manager and the latency collector
 * are also tested on their own. SelectorTest builds a selector with a ControlSessionManager whose
 * fake controls stand for regions A, B, C and "local". It then sends flows through hxtest::select
 * and reads back the answers and the force-to-local records from getResultJson.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "engine/config/game/node/origin/node_vo.h"
#include "engine/config/game/tunnel_selector/regionProbe.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/delay/udpPingManagerVO.h"
#include "engine/control/controlSessionManager.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/config/game/tunnel_selector/selectorTestSupport.h"

namespace hxproxy {
namespace {

using hxtest::flow;
using hxtest::parseDoc;
using hxtest::selectorDoc;

// IP protocol numbers: 6 is TCP and 17 is UDP.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Echo entries exist only for regions A and B, so a flow tagged C finds no echo node.
const char* kEcho =
    R"("game_region_echo_ips":{"A":{"ip":"192.0.2.1","port":[9000,9001]},"B":{"ip":"192.0.2.2","port":[9000]}})";

// Puts the given members inside selector_policy and appends the echo section, giving the object
// that selectorDoc embeds.
std::string policy(const std::string& members) {
    return std::string(R"({"selector_policy":{)") + members + "}," + kEcho + "}";
}

struct ParseCase {
    const char* name;
    std::string document;
    bool ok;
};

class ParseTest : public hxtest::LogCapture {};

// Covers a missing or non-object section, a missing policy, the old echo key, a non-object echo
// map and choice_mode values. A numeric choice_mode of 2 is rejected, but the string "2" still
// parses.
TEST_F(ParseTest, SectionsPoliciesAndEchoEntries) {
    const ParseCase cases[] = {
        {"no selector", R"({"customProfile":{"hxproxy_game_config":{}}})", false},
        {"selector not object", R"({"customProfile":{"hxproxy_game_config":{"tunnel_selector":5}}})", false},
        {"no policy", selectorDoc(std::string("{") + kEcho + "}"), false},
        {"old echo key", selectorDoc(R"({"selector_policy":{},"game_region_echo_manager":{}})"), false},
        {"echo not object", selectorDoc(R"({"selector_policy":{},"game_region_echo_ips":[]})"), false},
        {"choice mode 2", selectorDoc(policy(R"("choice_mode":2)")), false},
        {"choice mode 1", selectorDoc(policy(R"("choice_mode":1)")), true},
        {"choice mode text kept 0", selectorDoc(policy(R"("choice_mode":"2")")), true},
        {"empty policy", selectorDoc(policy("")), true},
    };
    // A fresh selector for each case, so no earlier parse leaves state behind.
    for (const auto& c : cases) {
        TunnelSelectorE selector;
        EXPECT_EQ(selector.parse(*parseDoc(c.document)), c.ok) << c.name;
    }
    // Repeats the old-key case alone so the logged text can be checked; the message names
    // game_region_echo_manager.
    TunnelSelectorE selector;
    EXPECT_FALSE(
        selector.parse(*parseDoc(selectorDoc(R"({"selector_policy":{},"game_region_echo_manager":{}})"))));
    EXPECT_TRUE(logged("game_region_echo_manager is not exist or not object"));
}

TEST(EchoManager, QualifyingEntriesAndPorts) {
    auto doc = parseDoc(R"({"game_region_echo_ips":{
        "A":{"ip":"192.0.2.1","port":[9001,9000,9001,65536,"x",-1]},
        "B":{"ip":"192.0.2.2"}, "C":{"ip":5,"port":[1]}, "D":[1],
        "E":{"ip":"192.0.2.5","port":[1]}, "E":{"ip":"192.0.2.6","port":[2]}},
        "game_server_ping_ips":{"198.51.100.0/24":[],"bad":[],"203.0.113.9":5}})");
    GameRegionEchoManagerVO echo;
    ASSERT_TRUE(echo.parse(*doc));
    auto a = echo.getEchoNode("A");
    ASSERT_TRUE(a);
    // The expected list is sorted with the duplicate 9001 merged, and a 0 appears among the
    // entries that are not plain ports.
    EXPECT_EQ(a->serverPorts(), (NodeVO::PortList{0, 9000, 9001}));
    EXPECT_FALSE(echo.getEchoNode("B"));
    EXPECT_FALSE(echo.getEchoNode("C"));
    EXPECT_FALSE(echo.getEchoNode("D"));
    ASSERT_TRUE(echo.getEchoNode("E"));
    // With the duplicate key E, the later entry's address is the one kept.
    EXPECT_EQ(echo.getEchoNode("E")->getAddress(), "192.0.2.6");
    ASSERT_TRUE(echo.hasGameServerTable());
    // Only members whose value is an array are listed, in document order; "bad" stays even though
    // it is not an address.
    EXPECT_EQ(echo.getGameServerPingIps(), (std::vector<std::string>{"198.51.100.0/24", "bad"}));
    GameServerTable table(echo.getGameServerPingIps());
    EXPECT_TRUE(table.contains(flow("198.51.100.7", 5000, kUdp, "A")));
    EXPECT_FALSE(table.contains(flow("203.0.113.9", 5000, kUdp, "A")));
}

TEST(LatencyCollector, UpdateAveragingAndMissingDelays) {
    // Region samples 80 and 41 average to 60, and the -1 sample is not counted. The detect address
    // stays at the first one given, even though later calls pass "x".
    GameRegionLatencyCollectorVO collector;
    ASSERT_TRUE(collector.parse(*parseDoc(R"({"selector_policy":{"choice_mode":1}})")));
    collector.updateRegionDelay("A", 80, "192.0.2.1");
    EXPECT_EQ(collector.shouldUseLocal("A"), std::make_pair(1, 2u));  // local delay still -1
    collector.updateRegionDelay("A", 41, "x");
    collector.updateRegionDelay("A", -1, "x");
    collector.updateLocalDelay("A", 0, "x");  // a 0 on an existing entry keeps -1
    EXPECT_EQ(
        collector.toJson(),
        R"({"ping_result":[{"region":"A","detect_address":"192.0.2.1","tunnel_delay":60,"local_delay":-1}]})");
    collector.updateLocalDelay("A", 90, "x");
    // Once the local delay is 90 against a tunnel delay of 60, the pair changes from (1, 2) to (0,
    // 3). A region never seen gets (1, 2).
    EXPECT_EQ(collector.shouldUseLocal("A"), std::make_pair(0, 3u));
    EXPECT_EQ(collector.shouldUseLocal("Z"), std::make_pair(1, 2u));
}

// Fixture that builds a parsed selector wired to a control session manager and one fake control
// per region name.
class SelectorTest : public hxtest::LogCapture {
protected:
    void build(const std::string& policyMembers, const std::string& extra = "") {
        // The probe factory is static, so it stays set for later tests as well.
        hxproxy::RegionProbe::setFactory([] { return hxproxy::UdpPingManagerVO::create(); });
        selector = std::make_shared<TunnelSelectorE>();
        const std::string doc = selectorDoc(std::string(R"({"selector_policy":{)") + policyMembers + "}," +
                                            kEcho + (extra.empty() ? "" : "," + extra) + "}");
        // A failed ASSERT only returns from build; the test body still runs, with a null manager.
        ASSERT_TRUE(selector->parse(*parseDoc(doc)));
        manager = std::make_shared<ControlSessionManager>(1001);
        manager->setIoContext(io);
        // "local" gets a control too, so only the connected flag decides whether a region counts
        // as up.
        for (const char* name : {"A", "B", "C", "local"}) {
            controls[name] = std::make_shared<hxtest::FakeControl>();
            manager->addControlSession(name, controls[name]);
        }
        // Done last, after parse has created the ping manager and the fake controls are
        // registered.
        hxproxy::UdpPingManagerVO::attach(selector->udpPingManager(), manager);
    }

    // Handed to setIoContext as a boost::shared_ptr.
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<TunnelSelectorE> selector;
    std::shared_ptr<ControlSessionManager> manager;
    std::map<std::string, std::shared_ptr<hxtest::FakeControl>> controls;
};

// The cases walk the decision in order: ignored region tags, skipped ports, DNS, unselected
// protocol, a region whose control is down, a region without an echo node, and the latency
// comparison. An empty answer with a null reason means the selector left the flow alone and
// recorded nothing.
TEST_F(SelectorTest, DecisionsInStepOrder) {
    struct Case {
        const char* name;
        EndPointAdapter remote;
        std::string answer;
        const char* reason;  // nullptr: nothing recorded
    };
    // The TCP flow below is still left alone, so the upper-case "TCP" in this list does not select
    // TCP.
    build(R"("proto":["udp","TCP"],"choice_mode":1,"better_threshold":10,"local_double":true)");
    selector->latencyCollector()->updateRegionDelay("A", 40, "192.0.2.1");
    selector->latencyCollector()->updateLocalDelay("A", 50, "192.0.2.1");
    selector->latencyCollector()->updateRegionDelay("B", 40, "192.0.2.2");
    controls["B"]->connected = false;

    const Case cases[] = {
        {"ignored by default", flow("10.0.0.1", 5000, kUdp, "local"), "", nullptr},
        {"ignored cn2", flow("10.0.0.2", 5000, kUdp, "cn2_download"), "", nullptr},
        {"skipped port", flow("10.0.0.3", 9950, kUdp, "A"), "", nullptr},
        {"dns port", flow("10.0.0.4", 53, kUdp, "A"), "", nullptr},
        {"protocol not chosen", flow("10.0.0.5", 5000, kTcp, "A"), "", nullptr},
        {"region down", flow("10.0.0.6", 5000, kUdp, "B"), "local", "region_acc_failed"},
        {"no echo node", flow("10.0.0.7", 5000, kUdp, "C"), "local", "region_config_not_exist"},
        {"gain equals threshold", flow("10.0.0.8", 5000, kUdp, "A"), "local", "region_delay_to_local"},
    };
    for (const auto& c : cases) {
        // Each remote is first registered as a game server, so it passes the game-server check.
        selector->addGameServerIp(c.remote.getAddressString());
        EXPECT_EQ(hxtest::select(*selector, c.remote), c.answer) << c.name;
    }
    EXPECT_TRUE(selector->isLocalDouble());
    const std::string report = selector->getResultJson();
    // rfind with position 0 is a prefix test. Records come first, in decision order, with keys
    // sorted, and ping_result follows.
    EXPECT_EQ(report.rfind(R"({"force_to_local_region":[)"
                           R"({"game_server_ip":"10.0.0.6","reason":"region_acc_failed","region":"B"},)"
                           R"({"game_server_ip":"10.0.0.7","reason":"region_config_not_exist","region":"C"},)"
                           R"({"game_server_ip":"10.0.0.8","reason":"region_delay_to_local","region":"A"}],)"
                           R"("ping_result":[)",
                           0),
              0u)
        << report;
    // Case "gain equals threshold" traced: tunnel 40 against local 50 is a gain of 10. That does
    // not exceed better_threshold 10, so the flow goes local.
    EXPECT_NE(
        report.find(R"({"region":"A","detect_address":"192.0.2.1","tunnel_delay":40,"local_delay":50})"),
        std::string::npos);
    // The report took the records.
    EXPECT_NE(selector->getResultJson().find(R"("force_to_local_region":[])"), std::string::npos);

    controls["B"]->connected = true;
    // B is connected again, but no local delay was ever recorded for it, so it defaults to local
    // and logs that.
    EXPECT_EQ(hxtest::select(*selector, flow("10.0.0.9", 5000, kUdp, "B")), "local");  // local delay -1
    EXPECT_TRUE(logged("region:B default to local"));
}

// Same delays as before, but the gain of 10 is now above the threshold of 9. The tunnel is kept,
// and a region_delay_better record is still written.
TEST_F(SelectorTest, ThresholdNineKeepsTheTunnel) {
    build(R"("proto":["udp"],"choice_mode":1,"better_threshold":9)");
    selector->latencyCollector()->updateRegionDelay("A", 40, "192.0.2.1");
    selector->latencyCollector()->updateLocalDelay("A", 50, "192.0.2.1");
    selector->addGameServerIp("10.0.0.8");
    EXPECT_EQ(hxtest::select(*selector, flow("10.0.0.8", 5000, kUdp, "A")), "");
    EXPECT_NE(selector->getResultJson().find(R"("reason":"region_delay_better","region":"A")"),
              std::string::npos);
}

TEST_F(SelectorTest, EmptyIgnoreListAndGameServerTable) {
    build(R"("proto":["udp"],"choice_mode":1)",
          R"("ignore_region":[],"game_server_ping_ips":{"198.51.100.0/24":[]})");
    EXPECT_EQ(hxtest::select(*selector, flow("10.0.0.1", 5000, kUdp, "local")), "");  // not a game server
    // A game server tagged "local" now goes through the whole decision.
    EXPECT_EQ(hxtest::select(*selector, flow("198.51.100.1", 5000, kUdp, "local")), "local");
    // The decision ends at region_config_not_exist because there is no echo node named "local".
    // ping_result is empty because no delays were recorded.
    EXPECT_EQ(
        selector->getResultJson(),
        R"({"force_to_local_region":[{"game_server_ip":"198.51.100.1","reason":"region_config_not_exist",)"
        R"("region":"local"}],"ping_result":[]})");
}

// A is down, so each of the 3000 flows produces a region_acc_failed record. Both the game-server
// set and the records are capped at kMaxRecords, and the oldest entries go first.
TEST_F(SelectorTest, EmptyReportAndBoundedRecords) {
    build(R"("proto":["udp"],"choice_mode":1)");
    EXPECT_EQ(selector->getResultJson(), R"({"force_to_local_region":[],"ping_result":[]})");
    controls["A"]->connected = false;
    for (uint32_t i = 0; i < 3000; ++i) {
        const std::string address = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
        selector->addGameServerIp(address);
        hxtest::select(*selector, flow(address, 5000, kUdp, "A"));
    }
    EXPECT_EQ(selector->getGameServerIps().size(), TunnelSelectorE::kMaxRecords);
    EXPECT_FALSE(selector->isGameServerIp("10.0.0.1"));
    const std::string report = selector->getResultJson();
    size_t entries = 0;
    // Each record carries exactly one game_server_ip key, so counting occurrences counts records.
    for (size_t at = report.find("game_server_ip"); at != std::string::npos;
         at = report.find("game_server_ip", at + 1))
        ++entries;
    EXPECT_EQ(entries, TunnelSelectorE::kMaxRecords);
    // The first address, the oldest record, has been dropped from the report.
    EXPECT_EQ(report.find("10.0.0.1\""), std::string::npos);
}

// No build here, so no manager is attached and every region counts as down.
TEST_F(SelectorTest, WithoutManagerEveryRegionIsDown) {
    selector = std::make_shared<TunnelSelectorE>();
    ASSERT_TRUE(selector->parse(*parseDoc(selectorDoc(policy(R"("proto":["udp"],"choice_mode":1)")))));
    EXPECT_EQ(hxtest::select(*selector, flow("10.0.0.1", 5000, kUdp, "A")), "local");
    // The log line shows the event arrived, but without a ping manager no delay is recorded for A.
    selector->onRegionUp("A");  // nothing to probe with: left unmeasured
    EXPECT_FALSE(selector->latencyCollector()->hasRegion("A"));
    EXPECT_TRUE(logged("region:A is up"));
}

}  // namespace
}  // namespace hxproxy

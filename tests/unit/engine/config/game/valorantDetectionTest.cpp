// The Valorant packet rules and detector: the packet pattern, single-area
// mode, routing by recorded delays, detect packets as probes and the table
// of minimum-delay game servers.
#include <gtest/gtest.h>

#include "engine/config/game/valorant/valorant_detection_vo.h"
#include "engine/config/game/valorant/valorant_rule_vo.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/flow/riotGameDetection.h"
#include "tests/unit/engine/config/game/testSupport.h"
#include "tests/unit/engine/config/game/detectionTestSupport.h"

namespace {

using hxproxy::DelayDetectionManager;
using hxproxy::ValorantDetectionVO;
using hxproxy::ValorantRuleVO;
using hxtest::countingPayload;
using hxtest::documentOf;
using hxtest::flowTo;
using hxtest::LogCapture;
using hxtest::payloadOf;

// Passed to the detector and enabled in the manager; it shows up as game_id in the reports.
constexpr uint32_t kValorantGame = 33;

// Rules match against the payload's lowercase hex text. pktMatchRule must match before any area
// rule is tried or any record is kept.
TEST(ValorantRule, ThePacketPatternGuardsEveryAnswerAndRecord) {
    ValorantRuleVO rule;
    auto doc = documentOf(
        R"({"gamePacket":{"proto":"udp","pktMatchRule":"^ab","areaMatchRule":{"AP":["cd"],"EU":["ef"]}}})");
    ASSERT_TRUE(rule.parse(doc, ValorantRuleVO::kGamePacket));
    LogCapture logs;
    auto flow = flowTo("192.0.2.1", 7000);
    EXPECT_EQ(rule.isRuleMatch(payloadOf({0x00, 0xcd}), flow), "");  // no packet pattern: not even recorded
    // Same payload and port, but protocol 6 against a udp rule gives no answer.
    EXPECT_EQ(rule.isRuleMatch(payloadOf({0xab, 0xcd}), flowTo("192.0.2.1", 7000, 6)), "");
    // Both AP's "cd" and EU's "ef" occur in the hex text "abcdef"; the answer is AP, and the flow
    // is tagged with it.
    EXPECT_EQ(rule.isRuleMatch(payloadOf({0xab, 0xcd, 0xef}), flow), "AP");
    EXPECT_EQ(flow->getEndPointType(), "AP");
    // Bytes ab..b2 match "^ab" but no area rule. The record keeps the flow's current tag, AP, and
    // sets match_failed.
    EXPECT_EQ(rule.isRuleMatch(countingPayload(8, 0xab), flow), "");  // unrecognised: recorded, no marker
    EXPECT_EQ(rule.isRuleMatch(payloadOf({0xab, 0x00}), flow), "");   // too short to keep
    // Exactly one record results: the 8-byte counting payload. The two-byte miss was not kept.
    EXPECT_EQ(rule.getRuleMatchResult(),
              R"([{"proto":"udp","port":7000,"hex_string":"abacadaeafb0b1b2","dest_address":"192.0.2.1",)"
              R"("area":"AP","match_failed":true}])");
    EXPECT_TRUE(logs.lines().empty());
}

// The type picks the section: 1 reads gamePacket, while 0 and 7 read detectPacket. Each failure
// logs a message containing the given text.
TEST(ValorantRule, FailedParsesNameTheRuleType) {
    struct Case {
        const char* json;
        uint32_t type;
        const char* message;
    } cases[] = {
        {R"({"detectPacket":{"areaMatchRule":{}}})", 0, "pktMatch not exist, type:0"},
        {R"({"detectPacket":{"pktMatchRule":".*","areaMatchRule":{}}})", 1, "pktMatch not exist, type:1"},
        {R"({"gamePacket":[{"pktMatchRule":".*","areaMatchRule":{}}]})", 1, "pktMatch not exist, type:1"},
        {R"({"gamePacket":{"pktMatchRule":".*"}})", 1, "areaMatchRule not exist, type:1"},
        {R"({"gamePacket":{"pktMatchRule":"(","areaMatchRule":{}}})", 1, "parseValue failed:"},
        {R"({"gamePacket":{"pktMatchRule":".*","pktAreaMatchFailedRule":"[","areaMatchRule":{}}})", 1,
         ", type:1"},
        {R"({"detectPacket":{"pktMatchRule":".*","areaMatchRule":{"A":["+"]}}})", 7, "parseValue failed:"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        ValorantRuleVO rule;
        auto doc = documentOf(c.json);
        EXPECT_FALSE(rule.parse(doc, c.type)) << c.json;
        EXPECT_TRUE(logs.has(c.message)) << c.json;
    }
    ValorantRuleVO rule;
    auto notAnObject = documentOf("[]");
    EXPECT_FALSE(rule.parse(notAnObject, 0));
}

// With or without a pktAreaMatchFailedRule, the 8- and 9-byte counting payloads share their
// leading bytes and are kept as one record.
TEST(ValorantRule, TheFailedRuleDoesNotChangeTheSignature) {
    for (const char* failed : {"", R"x("pktAreaMatchFailedRule":"(.{3})",)x"}) {
        ValorantRuleVO rule;
        auto doc = documentOf(std::string(R"({"detectPacket":{)") + failed +
                              R"("pktMatchRule":".*","areaMatchRule":{}}})");
        ASSERT_TRUE(rule.parse(doc, ValorantRuleVO::kDetectPacket));
        auto flow = flowTo("192.0.2.1", 1);
        rule.isRuleMatch(countingPayload(8), flow);
        rule.isRuleMatch(countingPayload(9), flow);  // same signature
        EXPECT_EQ(rule.core().recordCount(), 1u) << failed;
    }
}

// --- the detector -----------------------------------------------------------

const char* kValorantSection = R"("valorantDetection":{
    "detectPacket":{"pktMatchRule":"^d0","areaMatchRule":{"AP":["^d0aa"],"EU":["^d0ee"]}},
    "gamePacket":{"pktMatchRule":"^9","areaMatchRule":{"AP":["^9a"],"EU":["^9e"]}})";

class ValorantDetectionTest : public ::testing::Test {
protected:
    // SetUp and TearDown both reset the shared manager singleton. TearDown also clears the
    // provider, so no later test sees this one's state.
    void SetUp() override {
        // The engine client installs it in the program.
        hxproxy::RiotGameDetection::setProvider([]() -> hxproxy::RiotGameDetection* { return manager(); });
        manager()->reset();
        manager()->setEnabledGame(kValorantGame, true);
    }
    void TearDown() override {
        manager()->reset();
        hxproxy::RiotGameDetection::setProvider(nullptr);
    }
    static DelayDetectionManager* manager() { return DelayDetectionManager::instance(); }

    // switches are appended inside the valorantDetection object before its closing brace; extra
    // goes to the game document's other members.
    std::shared_ptr<ValorantDetectionVO> detector(const std::string& switches = "",
                                                  const std::string& extra = "") {
        auto detection = std::make_shared<ValorantDetectionVO>(kValorantGame);
        auto doc = documentOf(hxtest::gameDocument(std::string(kValorantSection) + switches + "}", extra));
        EXPECT_TRUE(detection->parse(doc));
        return detection;
    }
    // Builds the expected report line; the product line and user name come from gameDocument.
    static std::string report(const std::string& area, const std::string& current, int delay) {
        return R"(VALORANT_DETECTION_INFO {"gamePacket":[],"detectPacket":[],"product_line":"pl-test",)"
               R"("game_id":33,"game_area":")" +
               area + R"(","current_game_area":")" + current + R"(","delay":)" + std::to_string(delay) +
               R"(,"user_name":"player1"})";
    }
    hxtest::MessageRecorder recorder;
};

// A string gl_game_area sets the main area and single-area mode, and parsing turns on riot game
// detection in the manager. In single-area mode only the main area is a target.
TEST_F(ValorantDetectionTest, ParseReadsTheMainAreaAndTheMode) {
    auto fromGlobal = detector("", R"("gl_game_area":"AP","customProfile2":1)");
    EXPECT_EQ(fromGlobal->getMainArea(), "AP");
    EXPECT_TRUE(fromGlobal->isSingleArea());
    EXPECT_TRUE(manager()->isRiotGameDetectionEnabled());
    EXPECT_TRUE(fromGlobal->isTargetArea("AP"));
    EXPECT_FALSE(fromGlobal->isTargetArea("EU"));

    // A non-string gl_game_area gives no main area and multi-area mode, where any area is a
    // target.
    auto multi = detector("", R"("gl_game_area":5,"areaServerAddress":null)");
    EXPECT_FALSE(multi->isSingleArea());
    EXPECT_EQ(multi->getMainArea(), "");
    EXPECT_TRUE(multi->isTargetArea("EU"));

    // Without gl_game_area, the main area is read from customProfile.hxproxy_config.game_area.
    auto fromProfile = std::make_shared<ValorantDetectionVO>(kValorantGame);
    auto doc = documentOf(R"({"customProfile":{"hxproxy_config":{"game_area":"EU"},"hxproxy_game_config":{)" +
                          std::string(kValorantSection) + "}}}}");
    ASSERT_TRUE(fromProfile->parse(doc));
    EXPECT_EQ(fromProfile->getMainArea(), "EU");

    LogCapture logs;
    ValorantDetectionVO broken(kValorantGame);
    auto noGameRule = documentOf(hxtest::gameDocument(
        R"("valorantDetection":{"detectPacket":{"pktMatchRule":".","areaMatchRule":{}}})"));
    EXPECT_FALSE(broken.parse(noGameRule));
    EXPECT_TRUE(logs.has("parse gameRule failed"));
    auto noSection = documentOf(hxtest::gameDocument(R"("LOLDetection":{})"));
    EXPECT_FALSE(broken.parse(noSection));
    EXPECT_TRUE(logs.has("valorantDetection not exist"));
}

// With main area AP in single-area mode, EU game and detect packets get no answer, even though
// EU's delay of 20 beats local's 30.
TEST_F(ValorantDetectionTest, SingleAreaModeIgnoresOtherAreas) {
    LogCapture logs;
    auto single = detector("", R"("gl_game_area":"AP")");
    single->setAreaDelayInfo("EU", "EU", 20);
    single->setAreaDelayInfo("local", "EU", 30);
    EXPECT_EQ(single->isGameData(payloadOf({0x9e}), flowTo("192.0.2.1", 7000)), "");
    EXPECT_TRUE(logs.has("not target area, divertType:EU, mainArea:AP"));
    EXPECT_EQ(single->isAreaData(payloadOf({0xd0, 0xee}), flowTo("192.0.2.1", 7000)), "");

    // Adding multiAreaLinks switches to multi-area mode, so the same EU packet is routed to EU.
    auto multi = detector("", R"("gl_game_area":"AP","multiAreaLinks":[])");
    multi->setAreaDelayInfo("EU", "EU", 20);
    multi->setAreaDelayInfo("local", "EU", 30);
    EXPECT_EQ(multi->isGameData(payloadOf({0x9e}), flowTo("192.0.2.1", 7000)), "EU");
}

TEST_F(ValorantDetectionTest, GameFlowsFollowTheSmallestRecordedDelay) {
    auto detection = detector("", R"("gl_game_area":"AP")");
    auto flow = flowTo("192.0.2.1", 7000, 17, "tunnel");
    // No delays yet: the rule's tag stays, nothing is reported.
    EXPECT_EQ(detection->isGameData(payloadOf({0x9a}), flow), "");
    EXPECT_EQ(flow->getEndPointType(), "AP");
    EXPECT_TRUE(recorder.messages().empty());

    // The delays are stored without any report; the first routing decision sends the report, with
    // AP's 20 as the delay.
    detection->setAreaDelayInfo("local", "AP", 30);
    detection->setAreaDelayInfo("AP", "AP", 20);
    detection->setAreaDelayInfo("", "AP", 1);  // no path: ignored
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(detection->isGameData(payloadOf({0x9a}), flow), "AP");
    EXPECT_EQ(flow->getEndPointType(), "AP");
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{report("AP", "AP", 20)}));

    // Only the current path reports, with the smaller of stored and new; the stored one stays.
    detection->setAreaDelayInfo("local", "AP", 5);
    detection->setAreaDelayInfo("AP", "AP", 50);
    detection->setAreaDelayInfo("AP", "AP", 10);
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{report("AP", "AP", 20), report("AP", "AP", 20),
                                                             report("AP", "AP", 10)}));
    // The stored values are still local 30 and AP 20, so AP still wins.
    EXPECT_EQ(detection->isGameData(payloadOf({0x9a}), flow), "AP");
}

TEST_F(ValorantDetectionTest, AZeroDelayCountsAsNone) {
    auto detection = detector("", R"("gl_game_area":"AP")");
    // If 0 were counted as a delay, local would win with 0 against 20; instead AP is chosen.
    detection->setAreaDelayInfo("local", "AP", 0);
    detection->setAreaDelayInfo("AP", "AP", 20);
    auto flow = flowTo("192.0.2.1", 7000, 17, "tunnel");
    EXPECT_EQ(detection->isGameData(payloadOf({0x9a}), flow), "AP");
}

TEST_F(ValorantDetectionTest, TheAreasDetectPacketIsTheProbeOfItsDetection) {
    auto detection = detector("", R"("gl_game_area":"AP")");
    auto probe = flowTo("192.0.2.50", 9000);
    // isAreaData answers with the area of a matching detect packet and keeps that packet as the
    // area's probe.
    EXPECT_EQ(detection->isAreaData(payloadOf({0xd0, 0xaa, 0x01}), flowTo("192.0.2.40", 9000)), "AP");
    EXPECT_EQ(detection->isAreaData(payloadOf({0xd0, 0xaa, 0x02, 0x03}), probe), "AP");  // replaces
    detection->setAreaDelayInfo("local", "AP", 30);
    auto game = flowTo("192.0.2.9", 7000);
    // Two game packets start only one detection, but each call reports, giving the two report
    // messages counted below.
    detection->isGameData(payloadOf({0x9a}), game);
    detection->isGameData(payloadOf({0x9a}), game);
    const auto calls = manager()->getRiotCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, "startValorantDetection");
    // The probe is the last detect packet seen for AP: its endpoint and its 4-byte payload.
    EXPECT_EQ(calls[0].endpoint, "192.0.2.50:9000");
    EXPECT_EQ(calls[0].gameServer, "192.0.2.9:7000");
    EXPECT_EQ(calls[0].payloadSize, 4u);
    EXPECT_EQ(calls[0].waitMs, 60000u);
    EXPECT_EQ(recorder.count("VALORANT_DETECTION_INFO"), 2u);
}

TEST_F(ValorantDetectionTest, WithoutADetectPacketNothingStarts) {
    // Detection is enabled here but no detect packet was seen, so there is nothing to probe with.
    auto detection = detector(R"(,"enableGameDetection":true)", R"("gl_game_area":"AP")");
    detection->setAreaDelayInfo("local", "AP", 30);
    detection->isGameData(payloadOf({0x9a}), flowTo("192.0.2.9", 7000));
    EXPECT_TRUE(manager()->getRiotCalls().empty());
    // A detect packet is present, but enableGameDetection is false.
    auto off = detector(R"(,"enableGameDetection":false)", R"("gl_game_area":"AP")");
    off->isAreaData(payloadOf({0xd0, 0xaa}), flowTo("192.0.2.40", 9000));
    off->setAreaDelayInfo("local", "AP", 30);
    off->isGameData(payloadOf({0x9a}), flowTo("192.0.2.9", 7000));
    EXPECT_TRUE(manager()->getRiotCalls().empty());
}

TEST_F(ValorantDetectionTest, DnatBuildsTheMinimumDelayServerTable) {
    // The top-level multiLink belongs to the main area AP; entries without min_delay_game_server
    // are skipped and the first one found is kept. The multiAreaLinks entry without an area is
    // skipped, and NA's empty list gives nothing.
    const std::string links =
        R"("gl_game_area":"AP","multiLink":[{"x":1},{"min_delay_game_server":"10.0.0.1:7000"},)"
        R"({"min_delay_game_server":"10.0.0.9:7000"}],"multiAreaLinks":[)"
        R"({"area":"EU","multiLink":[{"min_delay_game_server":"10.1.0.1:7000"}]},)"
        R"({"multiLink":[{"min_delay_game_server":"10.9.0.1:7000"}]},)"
        R"({"area":"AP","multiLink":[{"min_delay_game_server":"10.2.0.1:7000"}]},)"
        R"({"area":"NA","multiLink":[]}])";
    auto dnat = detector(R"(,"enableDnat":true)", links);
    EXPECT_EQ(dnat->getAreaMinGameDelayServer("AP"), "10.0.0.1:7000");
    EXPECT_EQ(dnat->getAreaMinGameDelayServer("EU"), "10.1.0.1:7000");
    EXPECT_EQ(dnat->getAreaMinGameDelayServer("NA"), "");
    EXPECT_EQ(dnat->getAreaMinGameDelayServer("BR"), "");
    // Without enableDnat the table stays empty.
    auto plain = detector("", links);
    EXPECT_EQ(plain->getAreaMinGameDelayServer("AP"), "");

    LogCapture logs;
    // With no gl_game_area there is no main area, so the top-level multiLink has no area to go
    // under and is logged.
    detector(R"(,"enableDnat":true)", R"("multiLink":[{"min_delay_game_server":"10.0.0.1:7000"}])");
    EXPECT_TRUE(logs.has("parseAreaMinGameDelayServer, area is empty"));
}

TEST_F(ValorantDetectionTest, TheReportCarriesBothRulesRecords) {
    auto detection = detector("", R"("gl_game_area":"AP")");
    // d0..d7 matches "^d0" but neither area rule, so the packet is recorded with the flow's tag
    // "tunnel".
    detection->isAreaData(countingPayload(8, 0xd0), flowTo("192.0.2.4", 9000, 17, "tunnel"));
    EXPECT_EQ(detection->getGameTrueType(payloadOf({0x9a}), flowTo("192.0.2.4", 7000)), "AP");
    // The game packet matched an area, so gamePacket has no records. The all-ones 32-bit delay
    // prints as -1.
    EXPECT_EQ(
        detection->getRuleMatchResult(4294967295u, "AP", "local"),
        R"({"gamePacket":[],"detectPacket":[{"proto":"udp","port":9000,"hex_string":"d0d1d2d3d4d5d6d7",)"
        R"("dest_address":"192.0.2.4","area":"tunnel","match_failed":true}],"product_line":"pl-test",)"
        R"("game_id":33,"game_area":"AP","current_game_area":"local","delay":-1,"user_name":"player1"})");
}

}  // namespace

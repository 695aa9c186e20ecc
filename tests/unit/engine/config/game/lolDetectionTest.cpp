// The League of Legends packet rule and detector: answers, re-tags, records,
// the Riot game detection it starts and the delays it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/config/game/LOL/lol_detection_vo.h"
#include "engine/config/game/LOL/lol_rule_vo.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/flow/riotGameDetection.h"
#include "tests/unit/engine/config/game/testSupport.h"
#include "tests/unit/engine/config/game/detectionTestSupport.h"

namespace {

using hxproxy::DelayDetectionManager;
using hxproxy::LOLDetectionVO;
using hxproxy::LOLRuleVO;
using hxtest::countingPayload;
using hxtest::documentOf;
using hxtest::flowTo;
using hxtest::LogCapture;
using hxtest::payloadOf;

// The game id that the detectors are built with and that every expected report carries as game_id.
constexpr uint32_t kGame = 21;

// Returns the rule even when parsing fails, after recording a test failure that shows the JSON.
std::shared_ptr<LOLRuleVO> ruleOf(const std::string& json) {
    auto rule = std::make_shared<LOLRuleVO>();
    auto doc = documentOf(json);
    EXPECT_TRUE(rule->parse(doc)) << json;
    return rule;
}

// isRuleMatch returns kMatchFailed when the rule's conditions accept the flow but no area matches,
// as here with empty area tables, and an empty string when the conditions reject it. The cases
// show that "icmp" does not filter, a process name matches only in lower case, pktLen sets a
// minimum length, wrongly typed members are ignored, and "!53" excludes only 53.
TEST(LOLRule, ConditionsDecideWhetherTheRuleApplies) {
    struct Case {
        const char* rule;
        uint8_t protocol;
        uint16_t port;
        const char* process;
        size_t length;
        bool applies;
    } cases[] = {
        {R"({"areaMatchRule":{}})", 6, 80, "any.exe", 3, true},
        {R"({"proto":"icmp","areaMatchRule":{}})", 6, 80, "", 3, true},
        {R"({"proto":"udp","areaMatchRule":{}})", 6, 80, "", 3, false},
        {R"({"proto":"udp","areaMatchRule":{}})", 17, 80, "", 3, true},
        {R"({"processName":"League.EXE","areaMatchRule":{}})", 17, 80, "league.exe", 3, true},
        {R"({"processName":"League.EXE","areaMatchRule":{}})", 17, 80, "League.EXE", 3, false},
        {R"({"pktLen":65536,"areaMatchRule":{}})", 17, 80, "", 9, true},
        {R"({"pktLen":8,"areaMatchRule":{}})", 17, 80, "", 7, false},
        {R"({"pktLen":8,"areaMatchRule":{}})", 17, 80, "", 8, true},
        {R"({"pktLen":"8","proto":17,"areaMatchRule":{}})", 6, 80, "", 7, true},  // wrong types skipped
        {R"({"port":"1000-2000,!1500","areaMatchRule":{}})", 17, 1500, "", 3, true},
        {R"({"port":"1000-2000","areaMatchRule":{}})", 17, 2001, "", 3, false},
        {R"({"port":"!53","areaMatchRule":{}})", 17, 53, "", 3, false},
        {R"({"port":"!53","areaMatchRule":{}})", 17, 54, "", 3, true},
    };
    for (const auto& c : cases) {
        auto rule = ruleOf(c.rule);
        const std::string answer = rule->isRuleMatch(countingPayload(c.length),
                                                     flowTo("192.0.2.1", c.port, c.protocol, "t", c.process));
        EXPECT_EQ(answer, c.applies ? LOLRuleVO::kMatchFailed : "") << c.rule << " port " << c.port;
    }
    auto rule = ruleOf(R"({"areaMatchRule":{}})");
    // An empty payload or a missing flow gives an empty answer before any condition is checked.
    EXPECT_EQ(rule->isRuleMatch({}, flowTo("192.0.2.1", 1)), "");
    EXPECT_EQ(rule->isRuleMatch(countingPayload(8), nullptr), "");
}

TEST(LOLRule, TheFirstAreaByNameWinsAndRetagsTheFlow) {
    LogCapture logs;
    // Areas are tried in name order (BR, EUW, KR, NA, X), not document order, so EUW wins on "^17"
    // ahead of NA. X's string value and KR's numeric entry are ignored when parsing, so neither
    // logs a regex.
    auto rule =
        ruleOf(R"({"areaMatchRule":{"NA":["^17"],"EUW":["0304","^17"],"BR":["zz"],"X":"^17","KR":[5]}})");
    auto flow = flowTo("192.0.2.9", 5000);
    EXPECT_EQ(rule->isRuleMatch(payloadOf({0x17, 0x00, 0x00}), flow), "EUW");
    EXPECT_EQ(flow->getEndPointType(), "EUW");
    // The log shows the payload as hex: 17 00 00 becomes "170000".
    EXPECT_TRUE(logs.has("area match:EUW, dst:192.0.2.9:5000, packet2String:170000"));
    EXPECT_TRUE(logs.has("areaMatchRule:NA, regex:^17"));
    EXPECT_FALSE(logs.has("areaMatchRule:X"));
    EXPECT_FALSE(logs.has("areaMatchRule:KR"));
    // Payloads that match an area are not recorded, so the records array is empty.
    EXPECT_EQ(rule->getRuleMatchResult(), "[]");
}

TEST(LOLRule, UnrecognisedPayloadsAreKeptOncePerSignature) {
    LogCapture logs;
    auto rule = ruleOf(R"({"areaMatchRule":{"NA":["^ff"]}})");
    auto first = flowTo("192.0.2.1", 5000, 17, "tunnel");
    auto second = flowTo("192.0.2.2", 5001, 17, "local");
    // Bytes 5, 6 and the high half of 7 make the signature "05060".
    EXPECT_EQ(rule->isRuleMatch(countingPayload(8), first), LOLRuleVO::kMatchFailed);
    // The 9-byte payload has the same signature, 05060, as the 8-byte one, so it is dropped and
    // only one "area match failed" line appears.
    EXPECT_EQ(rule->isRuleMatch(countingPayload(9), second), LOLRuleVO::kMatchFailed);
    EXPECT_EQ(logs.count("area match failed:05060"), 1u);
    EXPECT_EQ(rule->isRuleMatch(countingPayload(5), second), LOLRuleVO::kMatchFailed);  // empty signature
    EXPECT_EQ(rule->isRuleMatch(countingPayload(4), second), LOLRuleVO::kMatchFailed);  // too short: not kept
    EXPECT_EQ(rule->isRuleMatch(hxtest::storagelessPayload(), second), LOLRuleVO::kMatchFailed);
    first->setEndPointType("EUW");  // the array shows the tag at the time it is built
    // Records come newest first. The 5-byte payload's record is kept with an empty signature, and
    // the first flow's record shows "EUW" because the tag is read when the array is built.
    EXPECT_EQ(
        rule->getRuleMatchResult(),
        R"([{"proto":"udp","port":5001,"hex_string":"0001020304","dest_address":"192.0.2.2","area":"local",)"
        R"("match_failed":true},{"proto":"udp","port":5000,"hex_string":"0001020304050607",)"
        R"("dest_address":"192.0.2.1","area":"EUW","match_failed":true}])");
}

TEST(LOLRule, RecordsStopAtSixtyFour) {
    auto rule = ruleOf(R"({"areaMatchRule":{}})");
    auto flow = flowTo("192.0.2.1", 5000);
    // Each payload starts at a different value, so all 200 differ, yet the count stops at
    // kMaxRecords.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(rule->isRuleMatch(countingPayload(8, static_cast<uint8_t>(i)), flow),
                  LOLRuleVO::kMatchFailed);
    }
    EXPECT_EQ(rule->core().recordCount(), hxproxy::AreaPacketRule::kMaxRecords);
    auto records = documentOf(rule->getRuleMatchResult());
    ASSERT_TRUE(records.IsArray());
    EXPECT_EQ(records.Size(), 64u);
}

TEST(LOLRule, ARegexThatGivesUpIsNoHitAndTheLaterAreaStillMatches) {
    // On 1000 bytes of 0xaa, the regex for area A gives up; that counts as no hit, and area B,
    // next by name, matches "^aa".
    auto rule = ruleOf(R"({"areaMatchRule":{"A":["(a*)*b"],"B":["^aa"]}})");
    std::vector<uint8_t> bytes(1000, 0xaa);
    EXPECT_EQ(rule->isRuleMatch(hxtest::payloadOf(bytes), flowTo("192.0.2.1", 1)), "B");
}

TEST(LOLRule, FailedParses) {
    struct Case {
        const char* json;
        const char* message;  // nullptr: no message
    } cases[] = {
        {R"([])", nullptr},
        {R"({"proto":"udp"})", "areaMatchRule not exist"},
        {R"({"areaMatchRule":[]})", "areaMatchRule not exist"},
        {R"({"areaMatchRule":{"NA":["(unclosed"]}})", "parseValue failed:"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        LOLRuleVO rule;
        auto doc = documentOf(c.json);
        EXPECT_FALSE(rule.parse(doc)) << c.json;
        if (c.message) {
            EXPECT_TRUE(logs.has(c.message)) << c.json;
        } else {
            EXPECT_TRUE(logs.lines().empty()) << c.json;
        }
    }
}

// --- the detector -----------------------------------------------------------

const char* kLolSection = R"("LOLDetection":{"proto":"udp","areaMatchRule":{"EUW":["^17"],"NA":["^18"]})";

class LOLDetectionTest : public ::testing::Test {
protected:
    // The provider lets RiotGameDetection reach the manager instance. Resetting it and enabling
    // the game give each test a known start.
    void SetUp() override {
        // The engine client installs it in the program.
        hxproxy::RiotGameDetection::setProvider([]() -> hxproxy::RiotGameDetection* { return manager(); });
        manager()->reset();
        manager()->setEnabledGame(kGame, true);
    }
    void TearDown() override {
        manager()->reset();
        // The provider is cleared so that code after the test cannot reach the manager through it.
        hxproxy::RiotGameDetection::setProvider(nullptr);
    }
    static DelayDetectionManager* manager() { return DelayDetectionManager::instance(); }

    // kLolSection leaves its object open, so the extra switches are appended before the closing
    // brace added here.
    std::shared_ptr<LOLDetectionVO> detector(const std::string& switches = "") {
        auto detection = std::make_shared<LOLDetectionVO>(kGame);
        auto doc = documentOf(hxtest::gameDocument(std::string(kLolSection) + switches + "}"));
        EXPECT_TRUE(detection->parse(doc));
        return detection;
    }
    // Flattens the recorded calls into "operation area" strings so a whole sequence can be
    // compared at once.
    static std::vector<std::string> riotOperations() {
        std::vector<std::string> out;
        for (const auto& call : manager()->getRiotCalls()) out.push_back(call.operation + " " + call.area);
        return out;
    }
    // The expected report. gamePacket is empty because payloads that match an area are not
    // recorded.
    static std::string report(const std::string& area, const std::string& current, int delay) {
        return R"(LOL_DETECTION_INFO {"gamePacket":[],"product_line":"pl-test","game_id":21,"game_area":")" +
               area + R"(","current_game_area":")" + current + R"(","delay":)" + std::to_string(delay) +
               R"(,"user_name":"player1"})";
    }
    hxtest::MessageRecorder recorder;
};

TEST_F(LOLDetectionTest, ParseSwitchesOnTheRiotFlagAndReadsTheSwitches) {
    // Parsing a detector is what turns the manager's Riot flag on.
    EXPECT_FALSE(manager()->isRiotGameDetectionEnabled());
    auto plain = detector();
    EXPECT_TRUE(manager()->isRiotGameDetectionEnabled());
    // By default detection is on and the local switch is off.
    EXPECT_TRUE(plain->isGameDetectionEnabled());
    EXPECT_FALSE(plain->isGameLocalEnabled());
    // Per these expectations, enableGameLocal set to false turns detection off even though
    // enableGameDetection is true. A non-boolean enableGameDetection is ignored, leaving detection
    // on.
    auto local = detector(R"(,"enableGameLocal":false,"enableGameDetection":true)");
    EXPECT_FALSE(local->isGameDetectionEnabled());
    auto both = detector(R"(,"enableGameLocal":true,"enableGameDetection":"no")");
    EXPECT_TRUE(both->isGameDetectionEnabled());
    EXPECT_TRUE(both->isGameLocalEnabled());

    struct Case {
        std::string document;
        const char* message;
    } failures[] = {
        {"{}", "CUSTOM_PROFILE_NAME not exist"},
        {R"({"customProfile":{}})", "GAME_CONFIG_NAME not exist"},
        {hxtest::gameDocument(R"("LOLDetection":[])"), "LOLDetection not exist"},
        {hxtest::gameDocument(R"("LOLDetection":{})"), "parse detectRule failed"},
    };
    // Each failure starts from a reset manager, and a failed parse must leave the Riot flag off.
    for (const auto& c : failures) {
        LogCapture logs;
        manager()->reset();
        LOLDetectionVO detection(kGame);
        auto doc = documentOf(c.document);
        EXPECT_FALSE(detection.parse(doc)) << c.document;
        EXPECT_TRUE(logs.has(c.message)) << c.document;
        EXPECT_FALSE(manager()->isRiotGameDetectionEnabled());
    }
}

TEST_F(LOLDetectionTest, ANewAreaStartsOneDetectionOfTenProbes) {
    auto detection = detector();
    auto flow = flowTo("192.0.2.5", 5100);
    // The first EUW match starts one detection, with 10 probes, toward the flow's endpoint and
    // recording the payload's size of 2; the second EUW match starts nothing new.
    EXPECT_EQ(detection->isGameData(payloadOf({0x17, 0x01}), flow), "EUW");
    EXPECT_EQ(detection->isGameData(payloadOf({0x17, 0x02}), flow), "EUW");
    ASSERT_EQ(manager()->getRiotCalls().size(), 1u);
    const auto start = manager()->getRiotCalls()[0];
    EXPECT_EQ(start.operation, "startLolDetection");
    EXPECT_EQ(start.endpoint, "192.0.2.5:5100");
    EXPECT_EQ(start.probeCount, 10u);
    EXPECT_EQ(start.payloadSize, 2u);

    // A different area finishes the running detection before starting the new one.
    EXPECT_EQ(detection->isGameData(payloadOf({0x18}), flowTo("192.0.2.6", 5100)), "NA");
    EXPECT_EQ(riotOperations(),
              (std::vector<std::string>{"startLolDetection EUW", "finishRiotGameDetection EUW",
                                        "startLolDetection NA"}));
    // Payloads of other flows and protocols say nothing, or keep the flow's tag.
    EXPECT_EQ(detection->isGameData(payloadOf({0x17}), flowTo("192.0.2.5", 1, 6)), "");
    // A payload that matches no area returns the flow's existing tag, "hk", rather than
    // kMatchFailed.
    EXPECT_EQ(detection->isGameData(countingPayload(9), flowTo("192.0.2.5", 1, 17, "hk")), "hk");
    EXPECT_EQ(detection->isGameData({}, flow), "");
    // None of the last three calls adds a Riot call.
    EXPECT_EQ(manager()->getRiotCalls().size(), 3u);
}

TEST_F(LOLDetectionTest, GameLocalFalseAnswersAreasButStartsNothing) {
    // Areas are still answered and the flow is retagged, but no Riot detection starts.
    auto detection = detector(R"(,"enableGameLocal":false)");
    auto flow = flowTo("192.0.2.5", 5100, 17, "tunnel");
    EXPECT_EQ(detection->isGameData(payloadOf({0x17}), flow), "EUW");
    EXPECT_EQ(flow->getEndPointType(), "EUW");
    EXPECT_TRUE(manager()->getRiotCalls().empty());
}

TEST_F(LOLDetectionTest, WithoutSwitchesEveryMeasuredDelayIsReported) {
    auto detection = detector();
    detection->isGameData(payloadOf({0x17}), flowTo("192.0.2.5", 5100));
    // deliverRiotDelay returns true while a Riot detection is running.
    ASSERT_TRUE(manager()->deliverRiotDelay("EUW", 40));
    ASSERT_TRUE(manager()->deliverRiotDelay("local", 25));
    // Each report names whichever path has the lower stored delay. After EUW 40 and local 25,
    // local leads; EUW 50 leaves 40 stored, so local 25 is reported again; EUW 20 then takes the
    // lead.
    ASSERT_TRUE(manager()->deliverRiotDelay("EUW", 50));  // larger: the stored 40 stays
    ASSERT_TRUE(manager()->deliverRiotDelay("EUW", 20));
    EXPECT_EQ(recorder.messages(),
              (std::vector<std::string>{report("EUW", "EUW", 40), report("EUW", "local", 25),
                                        report("EUW", "local", 25), report("EUW", "EUW", 20)}));
    // getGameArea answers only for an area the detector has seen, and otherwise returns an empty
    // string.
    EXPECT_EQ(detection->getGameArea("EUW"), "EUW");
    EXPECT_EQ(detection->getGameArea("NA"), "");
}

TEST_F(LOLDetectionTest, GameLocalReportsOnlyOnceBothPathsAreMeasured) {
    auto detection = detector(R"(,"enableGameLocal":true)");
    detection->isGameData(payloadOf({0x17}), flowTo("192.0.2.5", 5100));
    // -1 marks a lost measurement. Local alone reports nothing, even after 70 replaces the -1.
    // When EUW's 30 arrives it beats 70, and local's 12 then beats 30.
    manager()->deliverRiotDelay("local", -1);
    EXPECT_TRUE(recorder.messages().empty());
    manager()->deliverRiotDelay("local", 70);  // a lost measurement is replaced by any value
    EXPECT_TRUE(recorder.messages().empty());
    manager()->deliverRiotDelay("EUW", 30);
    manager()->deliverRiotDelay("local", 12);
    EXPECT_EQ(recorder.messages(),
              (std::vector<std::string>{report("EUW", "EUW", 30), report("EUW", "local", 12)}));
}

TEST_F(LOLDetectionTest, LostMeasurementsAreReportedAsMinusOne) {
    auto detection = detector();
    detection->isGameData(payloadOf({0x17}), flowTo("192.0.2.5", 5100));
    manager()->deliverRiotDelay("EUW", -1);
    manager()->deliverRiotDelay("local", -1);
    // With both paths lost, the EUW report shows EUW and -1, and the next shows an empty current
    // area with -1.
    EXPECT_EQ(recorder.messages(),
              (std::vector<std::string>{report("EUW", "EUW", -1), report("EUW", "", -1)}));
}

TEST_F(LOLDetectionTest, TheReportCarriesTheRulesRecords) {
    auto detection = detector();
    // An 8-byte payload with no area is recorded, and the report embeds that record along with the
    // delay and areas passed in.
    detection->isGameData(countingPayload(8), flowTo("192.0.2.7", 5200, 17, "tunnel"));
    EXPECT_EQ(
        detection->getRuleMatchResult(15, "EUW", "local"),
        R"({"gamePacket":[{"proto":"udp","port":5200,"hex_string":"0001020304050607",)"
        R"("dest_address":"192.0.2.7","area":"tunnel","match_failed":true}],"product_line":"pl-test",)"
        R"("game_id":21,"game_area":"EUW","current_game_area":"local","delay":15,"user_name":"player1"})");
}

TEST_F(LOLDetectionTest, ACallbackAfterTheDetectorIsGoneDoesNothing) {
    auto detection = detector();
    detection->isGameData(payloadOf({0x17}), flowTo("192.0.2.5", 5100));
    detection.reset();
    // The manager still accepts the delay after the detector is destroyed, but no report is sent.
    EXPECT_TRUE(manager()->deliverRiotDelay("EUW", 30));
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(LOLDetectionTest, StoppingTheEngineEndsTheRiotDetectionAndItsFlag) {
    auto detection = detector();
    detection->isGameData(payloadOf({0x17}), flowTo("192.0.2.5", 5100));
    EXPECT_TRUE(manager()->isRiotGameDetectionStarted());
    // Stopping the game clears the Riot flag, its running state and its area, and later deliveries
    // are refused.
    manager()->stop(kGame);
    EXPECT_FALSE(manager()->isRiotGameDetectionEnabled());
    EXPECT_FALSE(manager()->isRiotGameDetectionStarted());
    EXPECT_EQ(manager()->getRiotDetectionArea(), "");
    EXPECT_FALSE(manager()->deliverRiotDelay("EUW", 30));
}

TEST_F(LOLDetectionTest, DelaysFromAnotherThreadMeetPacketsSafely) {
    auto detection = detector();
    detection->isGameData(payloadOf({0x17}), flowTo("192.0.2.5", 5100));
    std::atomic<bool> done{false};
    std::atomic<size_t> delivered{0};
    std::thread measurements([&] {
        // Alternates EUW and local delays between 51 and 100, counting only the deliveries the
        // manager accepts.
        for (int i = 0; i < 300; ++i)
            if (manager()->deliverRiotDelay(i % 2 ? "local" : "EUW", 100 - i % 50)) ++delivered;
        done = true;
    });
    auto flow = flowTo("192.0.2.5", 5100);
    // Each iteration sends one non-matching 8-byte payload, which is recorded up to the cap, and
    // one EUW match, until the other thread has finished.
    for (int i = 0; !done; ++i) {
        detection->isGameData(countingPayload(8, static_cast<uint8_t>(i % 16)),
                              flow);  // no area: records only
        detection->isGameData(payloadOf({0x17}), flow);
    }
    measurements.join();
    // Every delay the manager handed over is reported, whatever the packets did meanwhile.
    EXPECT_GT(delivered.load(), 0u);
    // Each accepted delivery yields exactly one report.
    EXPECT_EQ(recorder.count("LOL_DETECTION_INFO"), delivered.load());
}

}  // namespace

// The Delta Force rules: the first payload that marks a game server's flow,
// and the idle and close-packet ends of the game.
#include <gtest/gtest.h>

#include "engine/common/tickTock.h"
#include "engine/config/game/delta_force/delta_force_detection_vo.h"
#include "engine/config/game/delta_force/delta_force_rule_vo.h"
#include "tests/unit/engine/config/game/detectionTestSupport.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace {

using hxproxy::DeltaForceDetectionVO;
using hxtest::documentOf;
using hxtest::flowTo;
using hxtest::LogCapture;
using hxtest::payloadOf;

// The game id given to each detector built in this file.
constexpr uint32_t kDeltaForceGame = 44;

// Wraps the section as the DeltaForceDetection member of a game document and checks that parse
// returns parses. The detector is returned either way, so failing cases can still be probed.
std::shared_ptr<DeltaForceDetectionVO> detectorOf(const std::string& section, bool parses = true) {
    auto detection = std::make_shared<DeltaForceDetectionVO>(kDeltaForceGame);
    auto doc = documentOf(hxtest::gameDocument(R"("DeltaForceDetection":)" + section));
    EXPECT_EQ(detection->parse(doc), parses) << section;
    return detection;
}

class DeltaForceTest : public ::testing::Test {
protected:
    // The tests move the global tick counter to fake time. The counter is saved here so that
    // TearDown can restore it for the tests that follow.
    void SetUp() override { m_savedTick = hxproxy::tickTockCounts.load(); }
    void TearDown() override { hxproxy::tickTockCounts.store(m_savedTick); }
    static void setTick(uint64_t tick) { hxproxy::tickTockCounts.store(tick); }

    // Built with each test, so each test sees only its own uploads.
    hxtest::MessageRecorder recorder;

private:
    uint64_t m_savedTick = 0;
};

TEST_F(DeltaForceTest, TheRuleMatchesByProtocolLengthPortsAndPattern) {
    // The pattern runs over the payload as hex text: 0a ff 0b reads as 0aff0b, where .. spans ff,
    // and a leading 00 byte breaks the ^ anchor. !5050 excludes that port, and udp refuses
    // protocol 6.
    auto detection = detectorOf(R"({"proto":"udp","port":"!5050","pktMatchRule":"^0a..0b"})");
    struct Case {
        uint8_t protocol;
        uint16_t port;
        std::vector<uint8_t> bytes;
        bool match;
    } cases[] = {
        {17, 6000, {0x0a, 0xff, 0x0b}, true},
        {17, 5050, {0x0a, 0xff, 0x0b}, false},
        {6, 6000, {0x0a, 0xff, 0x0b}, false},
        {17, 6000, {0x00, 0x0a, 0xff, 0x0b}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detection->isGameData(payloadOf(c.bytes), flowTo("198.51.100.3", c.port, c.protocol)),
                  c.match)
            << c.port;
    }
    // An empty payload or a missing flow never matches.
    EXPECT_FALSE(detection->isGameData({}, flowTo("198.51.100.3", 6000)));
    EXPECT_FALSE(detection->isGameData(payloadOf({0x0a}), nullptr));
    // Only the one matching flow was reported, with its port and address.
    EXPECT_EQ(recorder.messages(),
              (std::vector<std::string>{R"(GAME_FEATURE_INFO {"delta_force_detection":{"game_port":6000,)"
                                        R"("game_ip":"198.51.100.3"}})"}));

    auto sized = detectorOf(R"({"pktLen":100,"pktMatchRule":"00"})");
    // With pktLen 100, a 99-byte payload fails and a 100-byte one passes; the zero bytes give the
    // hex text that "00" needs.
    EXPECT_FALSE(sized->isGameData(payloadOf(std::vector<uint8_t>(99)), flowTo("198.51.100.3", 1)));
    EXPECT_TRUE(sized->isGameData(payloadOf(std::vector<uint8_t>(100)), flowTo("198.51.100.3", 1)));
}

TEST_F(DeltaForceTest, FailedParses) {
    struct Case {
        std::string document;
        const char* message;
    } cases[] = {
        {hxtest::gameDocument(R"("LOLDetection":{})"), "DeltaForceDetection not exist"},
        {hxtest::gameDocument(R"("DeltaForceDetection":{"pktMatchRule":5})"),
         "DeltaForceRuleVO pktMatch not exist"},
        {hxtest::gameDocument(R"("DeltaForceDetection":{"pktMatchRule":"(("})"),
         "DeltaForceRuleVO parseValue failed:"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        DeltaForceDetectionVO detection(kDeltaForceGame);
        auto doc = documentOf(c.document);
        EXPECT_FALSE(detection.parse(doc)) << c.document;
        EXPECT_TRUE(logs.has(c.message)) << c.document;
    }
    // A detector that never parsed has no rule, so updateCloseInfo only logs and isGameClose stays
    // false.
    LogCapture logs;
    DeltaForceDetectionVO unparsed(kDeltaForceGame);
    unparsed.updateCloseInfo(1);
    EXPECT_TRUE(logs.has("DeltaForceDetectionVO::updateCloseInfo matchRule is null"));
    EXPECT_FALSE(unparsed.isGameClose({}));
}

// The idle close is the game's: every flow that checks finds the game
// closed, the game reports it once for its last traffic. Traffic after it
// starts another quiet period; a close packet reports at once, and the quiet
// after it is the same close.
TEST_F(DeltaForceTest, TheGameClosesAfterMoreThanTheIdleInterval) {
    auto detection = detectorOf(
        R"({"pktMatchRule":"00","gameClose":{"interval":30,"closePktLen":1,"closePktMatchRule":"ee"}})");
    const std::string close = R"(GAME_FEATURE_INFO {"delta_force_detection":{"game_close":true}})";
    // The last traffic is at 1000 and the interval is 30. At 1030 exactly 30 have passed and the
    // game is still open; at 1031 it is closed, and asking again sends no second report.
    detection->updateCloseInfo(1000);
    setTick(1030);
    EXPECT_FALSE(detection->isGameClose({}));
    setTick(1031);
    EXPECT_TRUE(detection->isGameClose({}));
    EXPECT_TRUE(detection->isGameClose({}));
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{close}));

    setTick(1040);
    // New traffic reopens the game; 1071 is 31 past 1040, so a second close is reported.
    detection->updateCloseInfo(1040);
    EXPECT_FALSE(detection->isGameClose({}));
    setTick(1071);
    EXPECT_TRUE(detection->isGameClose({}));
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{close, close}));

    setTick(1080);
    detection->updateCloseInfo(1080);
    // The one-byte ee packet closes the game at once. At 1111, 31 past 1080, the idle check is
    // still true but adds no report.
    EXPECT_TRUE(detection->isGameClose(payloadOf({0xee})));
    setTick(1111);
    EXPECT_TRUE(detection->isGameClose({}));
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{close, close, close}));
}

TEST_F(DeltaForceTest, TheClosePacketNeedsItsLengthAndPattern) {
    auto detection =
        detectorOf(R"({"pktMatchRule":"00","gameClose":{"closePktLen":3,"closePktMatchRule":"ee$"}})");
    // A close packet needs both length 3 and the ee$ pattern: 01 02 03 has only the length, and 01
    // ee has only the pattern.
    EXPECT_FALSE(detection->isGameClose(payloadOf({0x01, 0x02, 0x03})));
    EXPECT_FALSE(detection->isGameClose(payloadOf({0x01, 0xee})));
    EXPECT_FALSE(detection->isGameClose({}));
    EXPECT_TRUE(detection->isGameClose(payloadOf({0x01, 0x02, 0xee})));

    auto withoutPattern = detectorOf(R"({"pktMatchRule":"00","gameClose":{"closePktLen":3}})");
    // Without closePktMatchRule, no packet closes the game, whatever its length.
    EXPECT_FALSE(withoutPattern->isGameClose(payloadOf({0x01, 0x02, 0xee})));
    auto never = detectorOf(R"({"pktMatchRule":"00","gameClose":{"interval":0,"closePktLen":0}})");
    // With interval 0 and length 0 nothing can close the game, even at tick 2^30.
    setTick(1u << 30);
    EXPECT_FALSE(never->isGameClose(payloadOf({0x01, 0x02, 0xee})));
}

TEST_F(DeltaForceTest, AnInvalidClosePatternKeepsTheGameAndItsIdleClose) {
    LogCapture logs;
    auto detection = detectorOf(
        R"({"pktMatchRule":"^aa","gameClose":{"interval":20,"closePktMatchRule":"[","closePktLen":2}})");
    // A bad close pattern is logged, yet parse still succeeds. closePktLen drops to 0, so no
    // packet closes the game, while the game rule and the 20-tick idle close keep working.
    EXPECT_TRUE(logs.has("DeltaForceRuleVO parseCloseValue failed:"));
    EXPECT_EQ(detection->getRule()->getClosePktLen(), 0u);
    EXPECT_TRUE(detection->isGameData(payloadOf({0xaa}), flowTo("198.51.100.3", 1)));
    detection->updateCloseInfo(100);
    setTick(120);
    // At 120, exactly 20 after the last traffic, neither the idle rule nor the two-byte packet
    // closes the game.
    EXPECT_FALSE(detection->isGameClose(payloadOf({0xaa, 0xbb})));
    setTick(121);
    EXPECT_TRUE(detection->isGameClose({}));
}

}  // namespace

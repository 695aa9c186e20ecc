// The Hearthstone rules: hexadecimal digits searched in what a watched flow
// receives.
#include <gtest/gtest.h>

#include "engine/config/game/custom/hearth_stone_detection_manager_vo.h"
#include "engine/config/game/custom/hearth_stone_detection_vo.h"
#include "tests/unit/engine/config/game/detectionTestSupport.h"

namespace {

using hxproxy::HearthStoneDetectionManagerVo;
using hxtest::payloadOf;

TEST(HearthStoneDetection, OnlyWatchedPortsGetADetector) {
    // The arguments are the start rule, the game rule and the watched ports; only a listed port
    // yields a detector.
    HearthStoneDetectionManagerVo manager("1703", "bb02", {1119, 3724});
    EXPECT_TRUE(manager.createHearthStoneDetectionVo(1119));
    EXPECT_TRUE(manager.createHearthStoneDetectionVo(3724));
    EXPECT_FALSE(manager.createHearthStoneDetectionVo(443));
}

TEST(HearthStoneDetection, EveryStartMatchRaisesTheEvent) {
    hxtest::MessageRecorder recorder;
    HearthStoneDetectionManagerVo manager("1703", "bb02", {1119});
    auto detector = manager.createHearthStoneDetectionVo(1119);
    // Payloads are searched as hex text, so bytes 17 03 00 read "170300", which contains "1703".
    EXPECT_TRUE(detector->isGameStartMatch(payloadOf({0x17, 0x03, 0x00})));
    // The hex text "01703f" holds "1703" starting halfway through a byte, so matches need not
    // start on a byte boundary.
    EXPECT_TRUE(detector->isGameStartMatch(payloadOf({0x01, 0x70, 0x3f})));  // mid-byte
    // A single byte gives just two hex digits, too few for a four-digit rule.
    EXPECT_FALSE(detector->isGameStartMatch(payloadOf({0x17})));             // rule longer than payload
    EXPECT_FALSE(detector->isGameStartMatch(hxtest::storagelessPayload()));
    // Both matches raise the event, so it is sent once per match, not once per detector.
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"GAME_START_EVENT hearth stone start",
                                                             "GAME_START_EVENT hearth stone start"}));
}

TEST(HearthStoneDetection, TheGameFlagLatchesAndTheCloseRuleIsSetLater) {
    // With an empty start rule, no start match ever happens.
    HearthStoneDetectionManagerVo manager("", "bb02", {1119});
    auto detector = manager.createHearthStoneDetectionVo(1119);
    EXPECT_FALSE(detector->isGameStartMatch(payloadOf({0x00})));  // empty start rule
    // "bb03" does not contain "bb02", so the flag stays clear.
    EXPECT_FALSE(detector->isGameMatch(payloadOf({0xbb, 0x03})));
    EXPECT_FALSE(detector->isGameSession());
    // "0bb02f" contains "bb02", which sets the flag.
    EXPECT_TRUE(detector->isGameMatch(payloadOf({0x0b, 0xb0, 0x2f})));
    // Once the flag is set, even an empty payload reports a game match.
    EXPECT_TRUE(detector->isGameMatch(payloadOf({})));
    EXPECT_TRUE(detector->isGameSession());

    EXPECT_FALSE(detector->isNeedClose(payloadOf({0xcc, 0x03})));  // no close rule yet
    // The hex text is lower case, so an upper-case rule is never found.
    detector->setCloseMatchRule("CC03");                           // upper case never matches
    EXPECT_FALSE(detector->isNeedClose(payloadOf({0xcc, 0x03})));
    detector->setCloseMatchRule("cc03");
    EXPECT_TRUE(detector->isNeedClose(payloadOf({0x01, 0xcc, 0x03})));
}

TEST(HearthStoneDetection, AnEmptyGameRuleNeverLatches) {
    // With an empty game rule, isGameMatch never succeeds, so the flag never sets.
    HearthStoneDetectionManagerVo manager("17", "", {1119});
    auto detector = manager.createHearthStoneDetectionVo(1119);
    EXPECT_FALSE(detector->isGameMatch(payloadOf({0x00, 0x01})));
    EXPECT_FALSE(detector->isGameSession());
}

}  // namespace

/*
 * Checks that GameAgg builds its members from one configuration document. If any mandatory section
 * fails, parse fails and nothing is built. Each optional section in customProfile gives its member
 * only when that section parses. The tests also cover deinit, which stops the star resonance and
 * ping traffic matcher threads and clears the members, and how copies taken before it behave.
 */
#include <gtest/gtest.h>

#include "engine/config/divert/divert_vo.h"
#include "engine/config/game/LOL/lol_detection_vo.h"
#include "engine/config/game/custom/custom_config_e.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/custom/tunnel_mode_vo.h"
#include "engine/config/game/delta_force/delta_force_detection_vo.h"
#include "engine/config/game/game_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/host_shared/host_shared_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"
#include "engine/config/game/process/process_vo.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/config/game/valorant/valorant_detection_vo.h"
#include "engine/ratelimit/rateLimiterManager.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;
using hxtest::parseJson;

// The sections parse requires; MandatoryFailures removes them one at a time.
const char* kMandatory = R"(
    "gameinfo":{"game_id":1001},
    "client":{"mode":1,"serverid":3,"select_zone_flag":"hk"},
    "server":{"address":"10.1.1.1","port":443},
    "divert":{"apiVersion":"v1","dns":{"servers":[],"defaultOutTag":"local"},
              "routing":{"defaultOutTag":"local","rules":[]}})";

// Appends the extra root members after the mandatory ones.
std::string gameDoc(const std::string& extra = "") {
    return std::string("{") + kMandatory + (extra.empty() ? "" : "," + extra) + "}";
}

// One valid entry for each optional section tested, plus npfInput at the root.
// hearthStoneDetection is absent, so that member stays empty below.
const char* kFullProfile = R"("customProfile":{"hxproxy_config":{"game_area":"hk"},"hxproxy_game_config":{
    "enableUdpTunnel":true,"enableKcp":true,
    "valorantDetection":{"detectPacket":{"pktMatchRule":".*","areaMatchRule":{}},
                         "gamePacket":{"pktMatchRule":".*","areaMatchRule":{}}},
    "LOLDetection":{"areaMatchRule":{}},"DeltaForceDetection":{"pktMatchRule":"00"},
    "tunnel_selector":{"selector_policy":{},"game_region_echo_ips":{}},
    "starResonance":{"localServer":"127.0.0.1","localPort":9,"processNames":["sr.exe"]},
    "pingTrafficMatcher":{"enable":true,"rules":[]}}},
    "npfInput":{"ipaddress":"192.168.2.2","gateway":"192.168.2.1"})";

TEST(GameAgg, FullDocumentBuildsEveryMember) {
    auto d = parseJson(gameDoc(kFullProfile));
    auto agg = std::make_shared<GameAgg>();
    ASSERT_TRUE(agg->parse(d));
    EXPECT_EQ(agg->getGameId(), 1001u);
    // The area comes from customProfile.hxproxy_config.game_area.
    EXPECT_EQ(agg->getGameBaseE()->getGameArea(), "hk");
    EXPECT_TRUE(agg->getProcessVO());
    EXPECT_TRUE(agg->getAccNodeE());
    EXPECT_TRUE(agg->getDivertVO());
    EXPECT_TRUE(agg->getCustomConfigE());
    EXPECT_TRUE(agg->getTunnelModeVO());
    EXPECT_TRUE(agg->getKcpVO());
    EXPECT_TRUE(agg->getKcpVO()->isEnableKcp());
    EXPECT_TRUE(agg->getGameSessionConfigVO());
    EXPECT_TRUE(agg->getGameFunctionSwitchVO());
    EXPECT_TRUE(agg->getRateLimiterManager());
    EXPECT_TRUE(agg->getValorantDetectionVO());
    EXPECT_TRUE(agg->getLOLDetectionVO());
    EXPECT_TRUE(agg->getDeltaForceDetectionVO());
    EXPECT_TRUE(agg->getTunnelSelectorE());
    ASSERT_TRUE(agg->getStarResonanceVo());
    // Parsing starResonance already starts its thread.
    EXPECT_TRUE(agg->getStarResonanceVo()->isRunning());
    EXPECT_TRUE(agg->getPingTrafficMatcherManagerVO());
    EXPECT_TRUE(agg->getHostSharedVO());
    EXPECT_FALSE(agg->getHearthStoneDetectionManagerVo());
}

TEST(GameAgg, DeinitJoinsThreadsAndDropsMembers) {
    LogCapture logs;
    auto d = parseJson(gameDoc(kFullProfile));
    auto agg = std::make_shared<GameAgg>();
    ASSERT_TRUE(agg->parse(d));
    // The matcher's loop runs only after startLoop.
    agg->getPingTrafficMatcherManagerVO()->startLoop();
    auto star = agg->getStarResonanceVo();
    auto matcher = agg->getPingTrafficMatcherManagerVO();
    auto limiter = agg->getRateLimiterManager();
    auto kcp = agg->getKcpVO();
    ASSERT_TRUE(matcher->isRunning());

    // deinit stops both threads before it returns, resets the limiter, clears the members and sets
    // the game id back to 0.
    EXPECT_TRUE(agg->deinit());
    EXPECT_FALSE(star->isRunning());
    EXPECT_FALSE(matcher->isRunning());
    EXPECT_TRUE(logs.has("star_resonance clean success"));
    // Copies handed out earlier stay valid; the limiter was reset.
    EXPECT_FALSE(limiter->getUpBucket());
    EXPECT_TRUE(kcp->isEnableKcp());
    EXPECT_FALSE(agg->getGameBaseE());
    EXPECT_FALSE(agg->getCustomConfigE());
    EXPECT_FALSE(agg->getStarResonanceVo());
    EXPECT_FALSE(agg->getRateLimiterManager());
    EXPECT_FALSE(agg->getKcpVO());
    EXPECT_EQ(agg->getGameId(), 0u);
    // A second deinit on the emptied aggregate still returns true.
    EXPECT_TRUE(agg->deinit());
}

TEST(GameAgg, ReplacingAGameWithoutDeinitStillJoins) {
    auto d = parseJson(gameDoc(kFullProfile));
    auto agg = std::make_shared<GameAgg>();
    ASSERT_TRUE(agg->parse(d));
    auto star = agg->getStarResonanceVo();
    // Dropping the aggregate without deinit leaves the thread running while the test still holds
    // star.
    agg.reset();
    ASSERT_TRUE(star->isRunning());
    star.reset();  // the last holder joins; AddressSanitizer and the thread checker stay quiet
}

TEST(GameAgg, WithoutProfileOnlyDefaults) {
    auto d = parseJson(gameDoc());
    GameAgg agg;
    // With no customProfile, CustomConfigE still exists with its session and switch objects, and
    // every profile-driven member is absent, KcpVO included.
    ASSERT_TRUE(agg.parse(d));
    auto custom = agg.getCustomConfigE();
    ASSERT_TRUE(custom);
    EXPECT_TRUE(agg.getGameSessionConfigVO());
    EXPECT_TRUE(agg.getGameFunctionSwitchVO());
    EXPECT_FALSE(agg.getKcpVO());
    EXPECT_FALSE(agg.getTunnelModeVO());
    EXPECT_FALSE(agg.getValorantDetectionVO());
    EXPECT_FALSE(agg.getLOLDetectionVO());
    EXPECT_FALSE(agg.getDeltaForceDetectionVO());
    EXPECT_FALSE(agg.getTunnelSelectorE());
    EXPECT_FALSE(agg.getStarResonanceVo());
    EXPECT_FALSE(agg.getPingTrafficMatcherManagerVO());
    EXPECT_FALSE(agg.getHostSharedVO());
    EXPECT_TRUE(agg.deinit());
}

TEST(GameAgg, MalformedOptionalSectionLeavesOnlyThatMemberEmpty) {
    // tunnel_selector is not an object and starResonance lacks its port and process names. Those
    // two members stay empty while parse succeeds and the other sections still build; KcpVO
    // appears because the profile object exists.
    auto d = parseJson(gameDoc(
        R"("customProfile":{"hxproxy_game_config":{"tunnel_selector":5,"LOLDetection":{"areaMatchRule":{}},
        "starResonance":{"localServer":"127.0.0.1"}}})"));
    GameAgg agg;
    ASSERT_TRUE(agg.parse(d));
    EXPECT_FALSE(agg.getTunnelSelectorE());
    EXPECT_FALSE(agg.getStarResonanceVo());
    EXPECT_TRUE(agg.getLOLDetectionVO());
    EXPECT_TRUE(agg.getKcpVO());
}

TEST(GameAgg, MandatoryFailures) {
    const char* cases[] = {
        // no game id
        R"({"client":{"mode":1}})",
        // no relay server
        R"({"gameinfo":{"game_id":1},"client":{"mode":1,"serverid":1,"select_zone_flag":""}})",
        // no divert section
        R"({"gameinfo":{"game_id":1},"client":{"mode":1,"serverid":1,"select_zone_flag":""},
            "server":{"address":"a","port":1}})",
    };
    // Each case fails parse and leaves the custom, star resonance and limiter members unbuilt.
    for (const char* json : cases) {
        auto d = parseJson(json);
        GameAgg agg;
        EXPECT_FALSE(agg.parse(d)) << json;
        EXPECT_FALSE(agg.getCustomConfigE()) << json;
        EXPECT_FALSE(agg.getStarResonanceVo()) << json;
        EXPECT_FALSE(agg.getRateLimiterManager()) << json;
    }
}

TEST(GameAgg, EmptyAggregateGettersAreSafe) {
    // Getters on an aggregate that was never parsed return 0 or empty pointers, and deinit still
    // returns true.
    GameAgg agg;
    EXPECT_EQ(agg.getGameId(), 0u);
    EXPECT_FALSE(agg.getRateLimiterManager());
    EXPECT_FALSE(agg.getKcpVO());
    EXPECT_TRUE(agg.deinit());
}

}  // namespace
}  // namespace hxproxy

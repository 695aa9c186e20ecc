/*
 * Drives a running engine with runtime configuration messages and checks which delegator calls
 * each operation type produces. setConfig posts its work to the engine's loop, and the fixture's
 * settle and calls() read the outcome only after that work has run. Other tests check side effects
 * on process-wide singletons: log lines, the settings managers, the KCP values of each game, the
 * coverage event, the CN2 download switch and the start of divert. The last test checks what the
 * entry points do once the engine has stopped.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/common/cdnOptimizerCfgMgr.h"
#include "engine/common/specificProxyCfgMgr.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/protocol/protocolFilter.h"
#include "tests/unit/engine/client/runtimeOpsTestSupport.h"

namespace {

using hxtest::ProcessLogCapture;
using hxtest::RunningEngine;

using Calls = std::vector<std::string>;

// Adds nothing to RunningEngine, so each test gets a freshly started engine whose main game is
// kMainGame, 7.
class RuntimeOperations : public RunningEngine {};

TEST_F(RuntimeOperations, EachTypeReachesItsComponentAndListEndsWhereItShould) {
    const std::string close =
        R"({"operations":[{"type":"closeSessions","value":{"outTag":"cn2_download"}}]})";
    // A divert entry ends the list: the closeSessions after it brings no call.
    const std::string divertFirst =
        R"({"operations":[{"type":"divert","value":{}},{"type":"closeSessions","value":{"outTag":"x"}}]})";
    // steamsale_mapfile also ends the list once it has updated the specific proxy.
    const std::string steamFirst =
        R"({"operations":[{"type":"steamsale_mapfile","value":{"switch":"on"}},{"type":"closeSessions","value":{}}]})";
    // An unknown type is skipped, and the entries after it still run in order.
    const std::string unknownBetween = R"({"operations":[{"type":"closeSessions","value":{}},)"
                                       R"({"type":"frobnicate","value":1},{"type":"divert","value":{}}]})";
    // These five entries yield a single handleOperations call. The upper-case DIVERT does not
    // match divert, so type matching is case-sensitive.
    const std::string kindsWrong =
        R"({"operations":[{"type":5,"value":{}},{"type":"closeSessions"},)"
        R"("text",{"type":"DIVERT","value":{}},{"type":"closeSessions","value":[]}]})";
    // handleOperations and setDivertOption receive the whole message text, not the single entry,
    // so each expected string embeds the message itself.
    struct Case {
        std::string message;
        Calls expected;
    } cases[] = {
        {close, {"handleOperations:" + close}},
        {divertFirst, {"setDivertOption:" + divertFirst}},
        {steamFirst, {"updateSpecificProxy"}},
        {R"({"operations":[{"type":"hlvtm_mapfile","value":{"mapfile_name":"m","mapfile_size":1}}]})",
         {"updateCdnOptimizer"}},
        {unknownBetween, {"handleOperations:" + unknownBetween, "setDivertOption:" + unknownBetween}},
        {kindsWrong, {"handleOperations:" + kindsWrong}},
        // The game id: a positive number wins, anything else means the main game.
        {R"({"gameId":9,"operations":[{"type":"dynamic_deepcheck","value":{"on":true}}]})",
         {R"(activateDeepCheck:9:{"on":true})"}},
        {R"({"gameId":0,"operations":[{"type":"dynamic_deepcheck","value":[1, 2]}]})",
         {"activateDeepCheck:7:[1,2]"}},
        {R"({"gameId":"9","operations":[{"type":"dynamic_deepcheck","value":"x"}]})",
         {R"(activateDeepCheck:7:"x")"}},
        {R"({"gameId":-3,"operations":[{"type":"dynamic_deepcheck","value":null}]})",
         {"activateDeepCheck:7:null"}},
        {R"({"operations":[{"type":"dynamic_deepcheck"}]})", {}},
        {R"({"operations":{}})", {}},
        {R"({"operations":[]})", {}},
        {R"({"gameId":7})", {}},
        {R"([{"type":"divert","value":{}}])", {}},
        {"\xEF\xBB\xBF" + close, {"handleOperations:\xEF\xBB\xBF" + close}},
        {R"({"operations":[{"type":"reset_dps","value":{}},{"type":"delayDetection","value":{}}]})", {}},
    };
    for (const auto& c : cases) {
        // The clear runs on the loop, where the delegator records, so the previous case's calls
        // are gone before the next message is posted.
        onLoop([this] { m_delegator->calls.clear(); });
        m_client->setConfig(c.message);
        // calls() copies the list on the loop after setConfig's posted work, so the comparison
        // sees that work's result.
        EXPECT_EQ(calls(), c.expected) << c.message;
    }
}

// Both a top-level array and truncated JSON are logged as wrong json, and an unknown type is
// logged by name. Counts are compared as differences because the log capture is shared by the
// whole process.
TEST_F(RuntimeOperations, MalformedMessagesAreLoggedAndApplyNothing) {
    auto& logs = ProcessLogCapture::instance();
    size_t wrong = logs.count("wrong json str:");
    m_client->setConfig(R"([{"type":"divert","value":{}}])");
    m_client->setConfig("{\"operations\":[");
    settle();
    EXPECT_EQ(logs.count("wrong json str:"), wrong + 2);
    EXPECT_TRUE(calls().empty());

    size_t unknown = logs.count("unknown config operation type:frobnicate");
    m_client->setConfig(R"({"operations":[{"type":"frobnicate","value":1}]})");
    settle();
    EXPECT_EQ(logs.count("unknown config operation type:frobnicate"), unknown + 1);
}

TEST_F(RuntimeOperations, SettingsReceiversGetTheirOperations) {
    auto& logs = ProcessLogCapture::instance();
    auto* protocols = hxproxy::ProtocolFilter::instance();
    // Gives game 12 an ICMP delayCamouflage ruler, so the setDelayCamouflage operation below has a
    // ruler to act on.
    protocols->initial(12,
                       R"({"divert":{"protocol":{"icmp":[{"rulerName":"delayCamouflage","rulers":[]}]}}})",
                       m_client->getIoContext());
    m_client->setConfig(
        R"({"gameId":12,"operations":[{"type":"setDelayCamouflage","value":{"delay":40,"isOpen":false}}]})");
    // Baselines for two log lines the next message should add once each: game 7 has no DPS meter,
    // and no P2P tunnel settings exist.
    size_t noMeter = logs.count("reset dps data for game id:7, (nil)");
    size_t noP2p = logs.count("dynamic_p2pTunnel_config failed, p2pTunnelVO is nullptr");
    // Off before the operation that switches it on is posted, not while the loop applies it.
    auto* settings = hxproxy::ClientConfigure::instance();
    settings->getSpecificProxyCfgMgr()->m_switch = false;
    m_client->setConfig(
        R"({"operations":[{"type":"reset_dps","value":0},)"
        R"({"type":"dynamic_p2pTunnel_config","value":{"p2pTunnel":{"turnOn":true}}},)"
        R"({"type":"steamsale_mapfile","value":{"switch":"on","mapfile_name":"s","mapfile_size":1,)"
        R"("steamsale_mapfile":"m","cdn_proxy_name":"p"}}]})");
    m_client->setConfig(
        R"({"operations":[{"type":"hlvtm_mapfile","value":{"mapfile_name":"m","mapfile_size":1,)"
        R"("cdn_proxy_name":"optimiser"}}]})");
    // settle also covers work that the operations posted onward.
    settle();
    EXPECT_EQ(settings->getCdnOptimizerCfgMgr()->m_cdnProxyName, "optimiser");
    EXPECT_TRUE(settings->getSpecificProxyCfgMgr()->m_switch);
    EXPECT_EQ(settings->getSpecificProxyCfgMgr()->m_cdnProxyName, "p");
    size_t closed = logs.count("DelayCamouflageRuler is closed");
    uint32_t delay = 0;
    // Protocol 1 is ICMP. The closed ruler refuses the match and logs that it is closed exactly
    // once.
    EXPECT_FALSE(protocols->matchPacket(12, 1, 0x0A010203, delay));
    EXPECT_EQ(logs.count("DelayCamouflageRuler is closed"), closed + 1);
    // Removes game 12 from the process-wide filter, so later tests start without it.
    protocols->removeGame(12);
    EXPECT_EQ(logs.count("reset dps data for game id:7, (nil)"), noMeter + 1);
    EXPECT_EQ(logs.count("dynamic_p2pTunnel_config failed, p2pTunnelVO is nullptr"), noP2p + 1);
    auto calls = this->calls();
    // Exactly three calls, in posting order, with the two settings updates last.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].rfind("handleOperations:", 0), 0u);
    EXPECT_EQ(calls[1], "updateSpecificProxy");
    EXPECT_EQ(calls[2], "updateCdnOptimizer");
}

// Registers two games whose KCP profile enables KCP with a ruler of dup 3, then sends a dup
// operation that has no dup field. Every such game's KCP settings become unstable and keep dup 3
// from their ruler.
TEST_F(RuntimeOperations, DupReachesTheKcpSettingsOfEveryGame) {
    auto gameWithKcp = [](uint32_t id) {
        return hxtest::perGameDocument(
            id, R"("customProfile":{"hxproxy_game_config":{"enableKcp":true,)"
                R"("kcpDupRulers":{"rulers":[{"delayVariance":5,"lostRate":0.01,"dup":3}]}}})");
    };
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(gameWithKcp(31)));
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(gameWithKcp(32)));
    auto kcps = hxproxy::ConfigManagerAgg::instance()->getAllKcpVO();
    size_t unstable = 0;
    for (const auto& kcp : kcps) unstable += kcp->isEnableKcp() && !kcp->getRulers().empty();
    // GE rather than EQ, because the aggregate is process-wide and may already hold other games
    // with KCP rulers.
    ASSERT_GE(unstable, 2u);
    m_client->setConfig(R"({"operations":[{"type":"dup","value":{"delayVariance":1,"lostRate":0.5}}]})");
    settle();
    for (const auto& kcp : kcps) {
        if (!kcp->isEnableKcp() || kcp->getRulers().empty()) continue;
        EXPECT_FALSE(kcp->isStable());
        EXPECT_EQ(kcp->getDup(), 3u);
    }
}

// A flush becomes one COVERAGE_FLUSH event with code 0, value -1, event id 123 and a JSON message
// carrying a commit id of 40 lowercase hex characters. A start message and an empty message add no
// such event, and none of the three reaches the delegator.
TEST_F(RuntimeOperations, CoverageFlushIsAnEventAndNothingIsPosted) {
    m_client->setConfig(R"({"coverage":{"operation":"flush"}})");
    m_client->setConfig(R"({"coverage":{"operation":"start","gcov_prefix":"/tmp/x"}})");
    m_client->setConfig("");
    settle();
    auto flushes = m_recorder.named("COVERAGE_FLUSH");
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].code, 0u);
    EXPECT_EQ(flushes[0].value, -1);
    EXPECT_EQ(flushes[0].eventId, 123u);
    EXPECT_TRUE(flushes[0].extra.empty());
    const std::string head = R"({"description":"Unknown Coverage","commitID":")";
    const std::string tail = R"(","productLine":56})";
    const std::string& message = flushes[0].message;
    // The length is checked first so the substr calls below stay in range: head, then 40
    // characters, then tail.
    ASSERT_EQ(message.size(), head.size() + 40 + tail.size()) << message;
    EXPECT_EQ(message.substr(0, head.size()), head);
    EXPECT_EQ(message.substr(head.size() + 40), tail);
    EXPECT_EQ(message.substr(head.size(), 40).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(calls().empty());
}

TEST_F(RuntimeOperations, Cn2DownloadSwitch) {
    auto* settings = hxproxy::ClientConfigure::instance();
    // The report timer is started on the loop before any switching.
    onLoop([this] { m_client->startCn2DownloadReportTimer(); });
    m_client->switchCn2Download(false);
    m_client->switchCn2Download(false);
    settle();
    EXPECT_FALSE(settings->m_cn2DownloadUp);
    const std::string close = "handleOperations:" + hxproxy::socks5Client::makeCloseSessionsOperation();
    // Switching off twice posts the close-sessions operation twice. The expected text is built by
    // socks5Client itself rather than spelled out here.
    EXPECT_EQ(calls(), (Calls{close, close}));
    m_client->switchCn2Download(true);
    settle();
    EXPECT_TRUE(settings->m_cn2DownloadUp);
}

TEST_F(RuntimeOperations, DivertStartJoinsTheRunningLoopOnce) {
    hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
    const std::string divert = R"({"divert":{"natOpenPort":{"plat":{"dstPort":[3074],"srcPort":[]}}}})";
    // The loop's answer reaches the caller: refused, then applied, then already running.
    onLoop([this] { m_delegator->acceptFilter = false; });
    EXPECT_FALSE(m_client->startDivert(divert));
    EXPECT_FALSE(m_client->isDivertStarted());
    onLoop([this] { m_delegator->acceptFilter = true; });
    EXPECT_TRUE(m_client->startDivert(divert));
    EXPECT_TRUE(m_client->isDivertStarted());
    // The third start returns true without calling initGameFilter again, so exactly two filter
    // calls are recorded.
    EXPECT_TRUE(m_client->startDivert(divert));
    EXPECT_EQ(calls(), (Calls{"initGameFilter", "initGameFilter"}));
    // The natOpenPort destination port from the divert document reaches the client settings.
    EXPECT_EQ(hxproxy::ClientConfigure::instance()->m_natOpenDstPorts, (std::set<uint32_t>{3074}));
}

// After stopEngine the entry points have no effect: no delegator call, no CONFIG_VPN_FAILED event,
// and the CN2 download flag stays on.
TEST_F(RuntimeOperations, EntriesAfterStopAreDroppedSafely) {
    stopEngine();
    auto delegatorCalls = m_delegator->calls.size();
    m_client->setConfig(R"({"operations":[{"type":"closeSessions","value":{}}]})");
    m_client->switchCn2Download(false);
    m_client->addGame(R"({"gameinfo":{"game_id":40}})");
    m_client->deleteGame(R"({"game_id":40})");
    // The calls are read directly rather than through onLoop, because the loop has stopped.
    EXPECT_EQ(m_delegator->calls.size(), delegatorCalls);
    EXPECT_TRUE(m_recorder.named("CONFIG_VPN_FAILED").empty());
    EXPECT_TRUE(hxproxy::ClientConfigure::instance()->m_cn2DownloadUp);
}

}  // namespace

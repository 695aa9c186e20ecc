/*
 * Tests adding, replacing, refusing and deleting an extra game on an engine started by the
 * RunningEngine fixture, using a per-game document that carries every kind of extra link.
 * manager() reads a game's ControlSessionManager inside onLoop, and session<T>() finds a link by
 * name and downcasts it. Each engine call is followed by settle() before anything is read. Results
 * are checked through session names and modes, the ConfigManagerAgg node, recorded events,
 * log-line counts and the delegator's recorded calls. Log counts are compared with counts taken
 * before each step, because the log capture is one process-wide instance shared across tests.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/multi_hop_session/multiAreaHopControlSession.h"
#include "engine/control/cn2ControlSession.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/haProxyControlSession.h"
#include "engine/control/multiAreaControlSession.h"
#include "engine/control/multiProcessControlSession.h"
#include "tests/unit/engine/client/runtimeOpsTestSupport.h"

namespace {

using hxtest::ProcessLogCapture;
using hxtest::RunningEngine;
using Calls = std::vector<std::string>;

// Id of the extra game; it must differ from kMainGame, which the fixture starts with.
constexpr uint32_t kAdded = 21;

// A game with every kind of extra link: one multi-area link, cn2 with both
// area nodes, and the area servers "hap" and jp.
std::string gameDocument(uint32_t gameId = kAdded) {
    return hxtest::perGameDocument(
        gameId,
        R"("multiAreaLinks":[{"area":"hk","multiLink":[{"server":"127.0.2.21","delay":20,)"
        R"("path":[{"ip":"127.0.2.22","tcp_port":[443]}]}]}],)"
        R"("cn2":{"server":{"portList":[443],"server_addr":"127.0.2.23","download_server_addr":"127.0.2.24"}},)"
        R"("haProxy":{"hapAddress":["127.0.2.25"]},)"
        R"("areaServerAddress":[{"area":"jp","address":"127.0.2.26","port":443}])");
}

class GameLinks : public RunningEngine {
protected:
    std::shared_ptr<hxproxy::ControlSessionManager> manager(uint32_t gameId) {
        std::shared_ptr<hxproxy::ControlSessionManager> found;
        // The lookup runs inside onLoop, so it happens on the engine's loop like the engine's own
        // changes to its managers.
        onLoop([&] { found = m_client->getControlSessionManager(gameId); });
        return found;
    }
    template <typename T>
    std::shared_ptr<T> session(const std::shared_ptr<hxproxy::ControlSessionManager>& m,
                               const std::string& name) {
        auto sessions = m->getSessions();
        auto it = sessions.find(name);
        // dynamic_pointer_cast gives null when the session under that name has another type, so
        // ASSERT_TRUE on the result checks both presence and type.
        return it == sessions.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }
};

TEST_F(GameLinks, AddedGameRegistersEveryLinkUnderItsNameAndDeleteDropsIt) {
    // Set before addGame, so the local session can pick it up; it is checked further down.
    hxproxy::ClientConfigure::instance()->m_localAddress = "192.168.7.7";
    m_client->addGame(gameDocument());
    settle();
    auto added = manager(kAdded);
    ASSERT_TRUE(added);
    std::vector<std::string> names;
    // The expected names are the document's five links (multi-area hk, cn2 and its download node,
    // hap, area jp) plus local and tunnel.
    for (const auto& [name, s] : added->getSessions()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"cn2", "cn2_download", "hap", "hk", "jp", "local", "tunnel"}));
    EXPECT_EQ(added->getTunnelType(), "tunnel");

    auto tunnel = session<hxproxy::MultiProcessControlSession>(added, "tunnel");
    ASSERT_TRUE(tunnel);
    // Each kind of link carries its own mode number (tunnel 6, jp 7, cn2 10, cn2_download 11, hap
    // 12); pinning them makes any change of assignment show here.
    EXPECT_EQ(tunnel->getMode(), 6u);
    EXPECT_EQ(tunnel->getGameId(), kAdded);
    // The "local" entry is the engine's shared m_local itself, not a per-game copy.
    EXPECT_EQ(added->getSessions().at("local"), std::static_pointer_cast<hxproxy::ControlBase>(m_local));
    EXPECT_TRUE(session<hxproxy::MultiAreaHopControlSession>(added, "hk"));
    ASSERT_TRUE(session<hxproxy::Cn2ControlSession>(added, "cn2"));
    EXPECT_EQ(session<hxproxy::Cn2ControlSession>(added, "cn2")->getMode(), 10u);
    ASSERT_TRUE(session<hxproxy::Cn2ControlSession>(added, "cn2_download"));
    EXPECT_EQ(session<hxproxy::Cn2ControlSession>(added, "cn2_download")->getMode(), 11u);
    ASSERT_TRUE(session<hxproxy::HaProxyControlSession>(added, "hap"));
    EXPECT_EQ(session<hxproxy::HaProxyControlSession>(added, "hap")->getMode(), 12u);
    ASSERT_TRUE(session<hxproxy::MultiAreaControlSession>(added, "jp"));
    EXPECT_EQ(session<hxproxy::MultiAreaControlSession>(added, "jp")->getMode(), 7u);

    auto node = hxproxy::ConfigManagerAgg::instance()->getAccNodeE(kAdded);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->getServerNode()->isMainGame());
    EXPECT_EQ(m_local->getLocalAddress(), "192.168.7.7");
    auto connecting = m_recorder.named("CONNECTING");
    ASSERT_FALSE(connecting.empty());
    // The CONNECTING event carries the game id as its value.
    EXPECT_EQ(connecting.back().value, static_cast<int32_t>(kAdded));

    // Once connected the game's manager is in the intermediary; deleting drops it everywhere.
    onLoop([&] { m_intermediary->setControlSessionManager(added, kAdded); });
    m_client->deleteGame(R"({"game_id":21})");
    settle();
    EXPECT_FALSE(manager(kAdded));
    std::shared_ptr<hxproxy::ControlSessionManager> inIntermediary;
    onLoop([&] { inIntermediary = m_intermediary->getControlSessionManager(kAdded); });
    EXPECT_FALSE(inIntermediary);
    EXPECT_FALSE(hxproxy::ConfigManagerAgg::instance()->getAccNodeE(kAdded));
    // The test's own pointer outlives the delete, and its empty session map shows the manager was
    // stopped.
    EXPECT_TRUE(added->getSessions().empty());
    EXPECT_TRUE(manager(kMainGame));
    // Each add and each delete makes one matching divert-config call on the delegator.
    EXPECT_EQ(calls(), (Calls{"addDivertConfig", "deleteDivertConfig"}));
}

TEST_F(GameLinks, AddingAGameAgainReplacesItsManager) {
    auto& logs = ProcessLogCapture::instance();
    // The log text is matched exactly as the code writes it.
    size_t replaced = logs.count("game is is exist, del process, game id:21");
    m_client->addGame(gameDocument());
    settle();
    auto first = manager(kAdded);
    ASSERT_TRUE(first);
    m_client->addGame(gameDocument());
    settle();
    auto second = manager(kAdded);
    ASSERT_TRUE(second);
    // A second add builds a new manager instead of reusing the first.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->getSessions().empty());  // stopped, not left signed in
    EXPECT_EQ(second->getSessions().size(), 7u);
    EXPECT_EQ(logs.count("game is is exist, del process, game id:21"), replaced + 1);
    // Replacing deletes the old divert config before adding the new one.
    EXPECT_EQ(calls(), (Calls{"addDivertConfig", "deleteDivertConfig", "addDivertConfig"}));
}

TEST_F(GameLinks, RefusedDocumentsRaiseWhatThePartSays) {
    auto& logs = ProcessLogCapture::instance();
    size_t idFailures = logs.count("parse process game id failed");
    // Each document lacks a numeric, non-negative game_id inside a gameinfo object: top-level id,
    // string id, negative id, gameinfo as array, array root and cut-off JSON; each one logs one
    // parse failure.
    for (const char* text :
         {R"({"game_id":21})", R"({"gameinfo":{"game_id":"21"}})", R"({"gameinfo":{"game_id":-2}})",
          R"({"gameinfo":[21]})", "[]", "{\"gameinfo\":"}) {
        m_client->addGame(text);
    }
    settle();
    EXPECT_EQ(logs.count("parse process game id failed"), idFailures + 6);
    // None of the refused documents raised CONNECTING; the only one recorded comes from the engine
    // start.
    EXPECT_EQ(m_recorder.named("CONNECTING").size(), 1u);  // the start's own

    // A game id but no game: CONNECTING, then CONFIG_VPN_FAILED with its code.
    m_client->addGame(R"({"gameinfo":{"game_id":22}})");
    settle();
    auto names = m_recorder.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "CONNECTING");
    EXPECT_EQ(names.back(), "CONFIG_VPN_FAILED");
    auto failed = m_recorder.named("CONFIG_VPN_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    // The failure carries code 201010 and the game id as its value, and no manager is kept.
    EXPECT_EQ(failed[0].code, 201010u);
    EXPECT_EQ(failed[0].value, 22);
    EXPECT_FALSE(manager(22));

    // The delegator refuses the game's divert tables.
    onLoop([this] { m_delegator->acceptDivertConfig = false; });
    size_t refused = logs.count("add divert filter failed gameId:23");
    m_client->addGame(gameDocument(23));
    settle();
    EXPECT_EQ(logs.count("add divert filter failed gameId:23"), refused + 1);
    // A refused divert config gives a second CONFIG_VPN_FAILED, and no manager is kept for game
    // 23.
    EXPECT_EQ(m_recorder.named("CONFIG_VPN_FAILED").size(), 2u);
    EXPECT_FALSE(manager(23));
}

TEST_F(GameLinks, DeletingOrLinkingAnUnknownGameDoesNothing) {
    auto& logs = ProcessLogCapture::instance();
    size_t deleted = logs.count("del process, game id:33");
    // Game 33 was never added; the others give the id as a string, under gameinfo or as a bare
    // number.
    for (const char* text :
         {R"({"game_id":33})", R"({"game_id":"7"})", R"({"gameinfo":{"game_id":7}})", "7"}) {
        m_client->deleteGame(text);
    }
    settle();
    EXPECT_EQ(logs.count("del process, game id:33"), deleted);
    EXPECT_TRUE(manager(kMainGame));
    // Nothing reached the delegator, so no divert config was removed.
    EXPECT_TRUE(calls().empty());

    size_t missing = logs.count("start cn2 failed, game id:44 session is not exsit");
    // Starting links for an unknown game only logs; it creates no manager.
    onLoop([this] { m_client->startGameLinks(44); });
    EXPECT_EQ(logs.count("start cn2 failed, game id:44 session is not exsit"), missing + 1);
    EXPECT_FALSE(manager(44));
}

}  // namespace

// Games added and removed while the engine runs, and the extra links (multi-
// area hops, cn2, cn2 download, area servers) every game may have.
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/common/json_util.h"
#include "engine/config/config_manager_agg.h"
#include "engine/client/divertStore.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/cn2_node_vo.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/divert/rpcDivertManager.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/multiAreaHopControlSession.h"
#include "engine/control/cn2ControlSession.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/haProxyControlSession.h"
#include "engine/control/localControlSession.h"
#include "engine/control/multiAreaControlSession.h"
#include "engine/control/multiProcessControlSession.h"

namespace hxproxy {

namespace {

// These are the session names under which each game's manager holds its tunnel session and the
// shared local session; the retire step looks the local one up by this name.
constexpr const char* kTunnelName = "tunnel";
constexpr const char* kLocalName = "local";

// The game id must be an unsigned 32-bit JSON number; a string, a negative value or a fraction
// makes the read fail.
bool readGameId(const rapidjson::Value* holder, uint32_t& gameId) {
    const rapidjson::Value* id = json::member(holder, "game_id");
    if (!id || !id->IsUint()) return false;
    gameId = id->GetUint();
    return true;
}

// Posting itself may throw (allocation); the front's call must not.
template <typename Post>
void guardedPost(Post&& post) {
    // Only std::runtime_error and its subclasses are caught and logged here; other exceptions
    // still leave the call.
    try {
        post();
    } catch (const std::runtime_error& e) {
        HXLOG_ERROR("%s", e.what());
    }
}

}  // namespace

void socks5Client::addGame(const std::string& text) {
    // The text is copied into the task, which runs later on the loop. The result of postIfRunning
    // is ignored, so an add made while the engine is stopped is simply not done.
    guardedPost([&] { postIfRunning([this, copy = text] { addProcessGame(copy); }); });
}

void socks5Client::deleteGame(const std::string& text) {
    guardedPost([&] { postIfRunning([this, copy = text] { deleteProcessGame(copy); }); });
}

// The local control session is one object shared by every game's manager:
// dropping one game must not stop it for the others.
void socks5Client::retireControlSessionManager(uint32_t gameId) {
    // The manager is moved out and its map entry erased before anything else, so the game's slot,
    // its signed-in mark and the intermediary's entry are gone even when the held pointer is null.
    auto it = m_controlSessionManagers.find(gameId);
    if (it == m_controlSessionManagers.end()) return;
    std::shared_ptr<ControlSessionManager> manager = std::move(it->second);
    m_controlSessionManagers.erase(it);
    m_signedInBeforePacketPath.erase(gameId);
    if (m_intermediary) m_intermediary->removeControlSessionManager(gameId);
    if (!manager) return;
    auto sessions = manager->getSessions();
    auto local = sessions.find(kLocalName);
    // The check compares object identity: the local session is only taken out when it is the
    // client's own shared session, so stopping the manager cannot reach it.
    if (local != sessions.end() && m_localControlSession && local->second == m_localControlSession) {
        manager->removeControlSession(kLocalName);
    }
    manager->stop();
}

// The steps run in a fixed order: read gameinfo.game_id, report CONNECTING, register the config,
// build the divert components, replace the divert tables, retire any old manager, start a new
// tunnel session, and finally queue the extra links.
void socks5Client::addProcessGame(const std::string& text) {
    rapidjson::Document doc;
    uint32_t gameId = 0;
    if (!json::parse(doc, text) || !readGameId(json::object(&doc, "gameinfo"), gameId)) {
        HXLOG_ERROR("parse process game id failed");
        return;
    }
    uploadEvent(0, "CONNECTING", static_cast<int32_t>(gameId), std::string(), std::string());
    auto* registry = ConfigManagerAgg::instance();
    if (!registry->parseMultiProcessConfig(text)) {
        uploadEvent(kConfigFailedCode, "CONFIG_VPN_FAILED", static_cast<int32_t>(gameId), std::string(),
                    std::string());
        return;
    }
    // Built as the game is configured; a re-added game's former components go now.
    DivertStore::instance()->componentsOf(gameId);
    // This must be computed before the new manager overwrites the map slot further down.
    bool readded = m_controlSessionManagers.count(gameId) != 0;
    // A game added again replaces its divert tables rather than stacking a second set.
    if (readded && m_dataProcessDelegator) m_dataProcessDelegator->deleteDivertConfig(text);
    if (m_dataProcessDelegator && !m_dataProcessDelegator->addDivertConfig(text)) {
        uploadEvent(kConfigFailedCode, "CONFIG_VPN_FAILED", static_cast<int32_t>(gameId), std::string(),
                    std::string());
        HXLOG_ERROR("add divert filter failed gameId:%d", gameId);
        return;
    }
    HXLOG_DEBUG("game id:%d %s", gameId, text.c_str());
    if (readded) {
        // The old sessions would otherwise stay signed in with nobody to stop them.
        retireControlSessionManager(gameId);
        HXLOG_DEBUG("game is is exist, del process, game id:%d", gameId);
    }

    IoContextPtr io = getIoContext();
    auto accNode = registry->getAccNodeE(gameId);
    auto serverNode = accNode ? accNode->getServerNode() : nullptr;
    // The added game's server node is marked as not the main game before the tunnel session starts
    // on it; a null node is passed on to start as it is.
    if (serverNode) serverNode->setMainGame(false);
    auto session = std::make_shared<MultiProcessControlSession>(this, io, gameId);
    session->start(serverNode);

    auto manager = std::make_shared<ControlSessionManager>(gameId);
    manager->setIoContext(io);
    m_controlSessionManagers[gameId] = manager;
    manager->addControlSession(kTunnelName, session);
    // The one shared local session goes into every game's manager, which is why retiring a manager
    // takes it out first.
    manager->addControlSession(kLocalName, m_localControlSession);
    // The links start in a later loop task, after this one has put the manager into the map, which
    // startGameLinks requires.
    postIfRunning([this, gameId] { startGameLinks(gameId); });
}

void socks5Client::deleteProcessGame(const std::string& text) {
    rapidjson::Document doc;
    uint32_t gameId = 0;
    // Unlike an add, a delete reads game_id at the top level, for example {"game_id":7}. A game
    // that has no manager is ignored, so the registry and the store keep whatever they hold for
    // it.
    if (!json::parse(doc, text) || !readGameId(&doc, gameId)) return;
    if (m_controlSessionManagers.count(gameId) == 0) return;
    // The tables are removed and the sessions stopped before the registry forgets the game and the
    // store drops its components.
    if (m_dataProcessDelegator) m_dataProcessDelegator->deleteDivertConfig(text);
    retireControlSessionManager(gameId);
    ConfigManagerAgg::instance()->removeGame(gameId);
    DivertStore::instance()->drop(gameId);
    HXLOG_DEBUG("del process, game id:%d", gameId);
}

// Catches std::runtime_error for the whole sequence: the local session's config update, the RPC
// divert, then area hops, cn2 and cn2-download sessions, and area servers. An exception stops
// every later step.
void socks5Client::startGameLinks(uint32_t gameId) {
    try {
        if (m_localControlSession) m_localControlSession->updateConfig();
        IoContextPtr io = getIoContext();
        RpcDivertManager::instance()->setIoContext(io);
        auto* registry = ConfigManagerAgg::instance();
        // The RPC divert starts before the manager check, so it runs even when the game has no
        // manager.
        DivertStore::instance()->startDivertRpc(gameId);

        auto managerIt = m_controlSessionManagers.find(gameId);
        if (managerIt == m_controlSessionManagers.end() || !managerIt->second) {
            HXLOG_ERROR("start cn2 failed, game id:%d session is not exsit", gameId);
            return;
        }
        std::shared_ptr<ControlSessionManager> manager = managerIt->second;
        auto accNode = registry->getAccNodeE(gameId);
        if (!accNode) {
            HXLOG_ERROR("start divert failed, game id:%d acc node is not exsit", gameId);
            return;
        }

        // Each area link gets its own hop session, started on the link's first hop and registered
        // under the link's area name.
        for (const auto& link : accNode->getAreaLinks()) {
            if (!link) continue;
            auto hop = std::make_shared<MultiAreaHopControlSession>(this, io, gameId);
            hop->setNodeInfo(link);
            hop->start(link->getLink(0));
            manager->addControlSession(link->getArea(), hop);
        }

        // A cn2 node may carry a normal area, a download area, or both; each present area gets its
        // own session, which is registered before it is started.
        if (auto cn2 = accNode->getCn2Node()) {
            if (auto area = cn2->getCn2AreaNode()) {
                auto session =
                    std::make_shared<Cn2ControlSession>(this, io, gameId, Cn2ControlSession::kCn2Mode);
                manager->addControlSession("cn2", session);
                session->start(area);
            } else {
                HXLOG_ERROR("start cn2 failed, game id:%d session is not exsit", gameId);
            }
            if (auto area = cn2->getCn2DownloadAreaNode()) {
                auto session = std::make_shared<Cn2ControlSession>(this, io, gameId,
                                                                   Cn2ControlSession::kCn2DownloadMode);
                manager->addControlSession("cn2_download", session);
                session->start(area);
            } else {
                HXLOG_ERROR("start cn2 download failed, game id:%d session is not exsit", gameId);
            }
        }

        for (const auto& server : accNode->getAreaServerNodes()) {
            if (!server) continue;
            std::string area = server->getArea();
            std::shared_ptr<ControlSession> session;
            // The area name "hap" selects the HAProxy session; every other area gets a multi-area
            // session named after it.
            if (area == "hap") {
                session = std::make_shared<HaProxyControlSession>(this, io, gameId, HaProxyControlSession::kMode);
            } else {
                session = std::make_shared<MultiAreaControlSession>(this, io, gameId);
            }
            manager->addControlSession(area, session);
            session->start(server);
        }
    } catch (const std::runtime_error& e) {
        HXLOG_ERROR("%s", e.what());
    }
}

}  // namespace hxproxy

/*
 * Parses the engine's start document and per-game documents into typed records, and publishes them
 * behind one mutex so other threads read them through getters that return shared-pointer copies.
 * Each record is built outside the lock, and only the pointer swap happens under it. A game
 * aggregate is stopped with deinit only after it has left the map, again outside the lock. Game
 * records live in a map ordered by id, and a few getters fall back to its first entry. The
 * constructor installs the callbacks through which game lookup, report identity and product line
 * reach this singleton.
 */
#include "engine/config/config_manager_agg.h"

#include <rapidjson/document.h>

#include "engine/common/json_util.h"
#include "engine/common/publicDns.h"
#include "engine/common/secret_mask.h"
#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/game/game_agg.h"
#include "engine/config/gameLookup.h"
#include "engine/config/local_network_vo.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/config/tun_vo.h"
#include "engine/config/user_vo.h"
#include "engine/config/vpn_detector_vo.h"
#include "engine/flow/reportIdentity.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// True when the current level is at or below DEBUG, since lower levels mean more output. Callers
// use it to skip building the masked document text when it would not be logged.
bool debugEnabled() {
    auto* log = Singleton<NuvixLog>::instance();
    return log->getLevel() <= NuvixLog::parseLevel("DEBUG");
}

}  // namespace

ConfigManagerAgg::ConfigManagerAgg() {
    // Both lookups go through instance() rather than this. The AccNodeE lookup yields null for an
    // unknown id, while the function-switch lookup falls back to the lowest configured game.
    gameLookup::install([](uint32_t gameId) { return instance()->getAccNodeE(gameId); },
                        [](uint32_t gameId) { return instance()->getGameFunctionSwitchVO(gameId); });
    // The game detectors' reports name the client and user of the start.
    ReportIdentity::setSource([this] {
        // Fields stay empty while the client or user record has not been parsed, so a report made
        // before parse carries no identity.
        ReportIdentity identity;
        if (auto client = getClientVO()) identity.productLine = client->getProductLineType();
        if (auto user = getUserVO()) identity.userName = user->getUsername();
        return identity;
    });
    // The resolver choice (tun DNS option, DoH resolve) follows the client's product line.
    setProductLineSource([] {
        // An empty string is returned until a client record has been published.
        auto client = instance()->getClientVO();
        return client ? client->getProductLineType() : std::string();
    });
}

ConfigManagerAgg::~ConfigManagerAgg() = default;

// When log_level is not found along this path, the level stays as it was.
void ConfigManagerAgg::applyLogLevel(const rapidjson::Value& doc) const {
    std::string level;
    if (!json::getString(json::object(json::object(doc, "customProfile"), "hxproxy_game_config"), "log_level",
                         level)) {
        return;
    }
    auto* log = Singleton<NuvixLog>::instance();
    log->setLevel(NuvixLog::parseLevel(level));
}

bool ConfigManagerAgg::parse(const std::string& text) {
    rapidjson::Document doc;
    if (!json::parse(doc, text)) {
        HXLOG_ERROR("parse config json failed");
        return false;
    }
    // The level is applied before the debug dump below, so the document's own log_level decides
    // whether the dump is written.
    applyLogLevel(doc);
    // The document carries the password and tokens; only a masked copy is logged.
    if (debugEnabled()) HXLOG_DEBUG("start config:%s", maskedJsonText(doc).c_str());

    // Sections are parsed in this order, and each is published as soon as it parses. A later fatal
    // failure therefore returns false with the earlier records already replaced. Acc, client, game
    // and user failures are fatal; tun, vpn detector and p2p tunnel failures are not.
    auto accVO = std::make_shared<AccVO>();
    if (!accVO->parse(doc)) {
        HXLOG_ERROR("parse acc config failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accVO = accVO;
    }

    auto tunVO = std::make_shared<TunVO>();
    // A tun record that fails to parse is still published, holding whatever its parse left.
    if (!tunVO->parse(doc)) HXLOG_INFO("parse tun vo config failed");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tunVO = tunVO;
    }

    auto clientVO = std::make_shared<ClientVO>();
    // setStateDirectory must have been called before parse, otherwise the client record accepts no
    // session file path.
    if (!clientVO->parse(doc, getStateDirectory())) {
        HXLOG_ERROR("parse client config failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clientVO = clientVO;
    }

    // The aggregate is keyed by its own game id. A start document for an id already present
    // replaces the old aggregate and stops it.
    if (!parseGame(doc)) {
        HXLOG_ERROR("parse game config failed");
        return false;
    }

    auto userVO = std::make_shared<UserVO>();
    if (!userVO->parse(doc)) {
        HXLOG_ERROR("parse user config failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_userVO = userVO;
        // A fresh, empty local-network record replaces the previous one on each parse that gets
        // this far.
        m_localNetworkVO = std::make_shared<LocalNetworkVO>();
    }

    auto vpnDetectorVO = std::make_shared<VpnDetectorVO>();
    // On failure, any previously published detector record stays in place.
    if (vpnDetectorVO->parse(doc)) {
        HXLOG_DEBUG("vpn detector got a config");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vpnDetectorVO = vpnDetectorVO;
    }

    auto p2pTunnelVO = std::make_shared<P2pTunnelVO>();
    if (p2pTunnelVO->parse(doc)) {
        HXLOG_DEBUG("parse p2p tunnel config success p2pServer:%s:%d, broadcastPort:%d",
                    p2pTunnelVO->m_p2pServerIp.c_str(), p2pTunnelVO->m_p2pServerPort,
                    p2pTunnelVO->m_broadcastListenPort);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_p2pTunnelVO = p2pTunnelVO;
    } else {
        // As with the detector, a failed parse leaves any earlier p2p tunnel record published.
        HXLOG_DEBUG("parse p2p tunnel config failed");
    }
    return true;
}

bool ConfigManagerAgg::parseGame(const rapidjson::Value& doc) {
    auto game = std::make_shared<GameAgg>();
    if (!game->parse(doc)) return false;
    const uint32_t gameId = game->getGameId();
    std::shared_ptr<GameAgg> replaced;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_gameAggMap.find(gameId);
        if (it != m_gameAggMap.end()) {
            // The old aggregate is moved out rather than destroyed with the map entry, so it can
            // be stopped after the lock is released.
            replaced = std::move(it->second);
            m_gameAggMap.erase(it);
        }
        m_gameAggMap.emplace(gameId, game);
    }
    // The replaced aggregate's records may own threads; stop them before the
    // aggregate is dropped.
    if (replaced) replaced->deinit();
    return true;
}

// Only the game section is read; the top-level records stay as they are.
bool ConfigManagerAgg::parseMultiProcessConfig(const std::string& text) {
    rapidjson::Document doc;
    if (!json::parse(doc, text)) {
        HXLOG_ERROR("parse multi process config json failed");
        return false;
    }
    if (debugEnabled()) HXLOG_DEBUG("multi process config:%s", maskedJsonText(doc).c_str());
    if (!parseGame(doc)) {
        HXLOG_ERROR("parse game config failed");
        return false;
    }
    return true;
}

bool ConfigManagerAgg::clearGames() {
    std::map<uint32_t, std::shared_ptr<GameAgg>> games;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping the map out empties it for readers at once, and the local-network record is
        // dropped with the games. The returned value is true even when no game was configured.
        games.swap(m_gameAggMap);
        m_localNetworkVO.reset();
    }
    for (auto& entry : games) {
        entry.second->deinit();
        entry.second.reset();
    }
    return true;
}

// Returns false when the id is not configured. Otherwise the game is unmapped under the lock and
// stopped outside it.
bool ConfigManagerAgg::removeGame(uint32_t gameId) {
    std::shared_ptr<GameAgg> game;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_gameAggMap.find(gameId);
        if (it == m_gameAggMap.end()) return false;
        game = std::move(it->second);
        m_gameAggMap.erase(it);
    }
    game->deinit();
    return true;
}

void ConfigManagerAgg::setStateDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stateDirectory = directory;
}

std::string ConfigManagerAgg::getStateDirectory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stateDirectory;
}

// Each generated getter copies the member's shared_ptr under the lock, so the caller keeps the
// record alive even if parse replaces it meanwhile. The result is null until its section has
// parsed.
#define HX_TOP_LEVEL_GETTER(Type, name, member)            \
    std::shared_ptr<Type> ConfigManagerAgg::name() const { \
        std::lock_guard<std::mutex> lock(m_mutex);         \
        return member;                                     \
    }

HX_TOP_LEVEL_GETTER(UserVO, getUserVO, m_userVO)
HX_TOP_LEVEL_GETTER(AccVO, getAccVO, m_accVO)
HX_TOP_LEVEL_GETTER(ClientVO, getClientVO, m_clientVO)
HX_TOP_LEVEL_GETTER(TunVO, getTunVO, m_tunVO)
HX_TOP_LEVEL_GETTER(LocalNetworkVO, getLocalNetworkVO, m_localNetworkVO)
HX_TOP_LEVEL_GETTER(VpnDetectorVO, getVpnDetectorVO, m_vpnDetectorVO)
HX_TOP_LEVEL_GETTER(P2pTunnelVO, getP2pTunnelVO, m_p2pTunnelVO)

#undef HX_TOP_LEVEL_GETTER

// Callers hold m_mutex. The aggregate's getters run under it too: a game is
// de-initialised only after it left the map, so no getter races its deinit.
const GameAgg* ConfigManagerAgg::findGame(uint32_t gameId) const {
    auto it = m_gameAggMap.find(gameId);
    return it == m_gameAggMap.end() ? nullptr : it->second.get();
}

// The map is ordered, so an unconfigured id falls back to the lowest configured id: with games 7
// and 12, asking for 99 gives game 7. The result is null only when no game is configured.
const GameAgg* ConfigManagerAgg::findGameOrFirst(uint32_t gameId) const {
    auto it = m_gameAggMap.find(gameId);
    if (it != m_gameAggMap.end()) return it->second.get();
    return m_gameAggMap.empty() ? nullptr : m_gameAggMap.begin()->second.get();
}

// Each generated method calls the same-named getter of the chosen GameAgg while holding the lock,
// and returns null when no game is found.
#define HX_GAME_GETTER(Type, name, finder)                                \
    std::shared_ptr<Type> ConfigManagerAgg::name(uint32_t gameId) const { \
        std::lock_guard<std::mutex> lock(m_mutex);                        \
        const GameAgg* game = finder(gameId);                             \
        return game ? game->name() : nullptr;                             \
    }

HX_GAME_GETTER(GameSessionConfigVO, getGameSessionConfigVO, findGameOrFirst)
HX_GAME_GETTER(GameFunctionSwitchVO, getGameFunctionSwitchVO, findGameOrFirst)
HX_GAME_GETTER(RateLimiterManager, getRateLimiterManager, findGameOrFirst)
HX_GAME_GETTER(TunnelModeVO, getTunnelModeVO, findGame)
HX_GAME_GETTER(HearthStoneDetectionManagerVo, getHearthStoneDetectionManagerVo, findGame)
HX_GAME_GETTER(PingTrafficMatcherManagerVO, getPingTrafficMatcherManagerVO, findGame)
HX_GAME_GETTER(KcpVO, getKcpVO, findGame)
HX_GAME_GETTER(GameBaseE, getGameBaseE, findGame)
HX_GAME_GETTER(AccNodeE, getAccNodeE, findGame)
HX_GAME_GETTER(ProcessVO, getProcessVO, findGame)
HX_GAME_GETTER(ValorantDetectionVO, getValorantDetectionVO, findGame)
HX_GAME_GETTER(LOLDetectionVO, getLOLDetectionVO, findGame)
HX_GAME_GETTER(DivertVO, getDivertVO, findGame)
HX_GAME_GETTER(TunnelSelectorE, getTunnelSelectorE, findGame)
HX_GAME_GETTER(DeltaForceDetectionVO, getDeltaForceDetectionVO, findGame)
HX_GAME_GETTER(StarResonanceVo, getStarResonanceVo, findGame)
HX_GAME_GETTER(HostSharedVO, getHostSharedVO, findGame)

#undef HX_GAME_GETTER

std::vector<std::shared_ptr<KcpVO>> ConfigManagerAgg::getAllKcpVO() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<KcpVO>> result;
    for (const auto& entry : m_gameAggMap) {
        // Games without a KcpVO are skipped, so the result can be shorter than the game count;
        // entries follow ascending game id.
        if (auto kcp = entry.second->getKcpVO()) result.push_back(std::move(kcp));
    }
    return result;
}

std::vector<uint32_t> ConfigManagerAgg::getGameIds() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint32_t> ids;
    for (const auto& entry : m_gameAggMap) ids.push_back(entry.first);
    return ids;
}

}  // namespace hxproxy

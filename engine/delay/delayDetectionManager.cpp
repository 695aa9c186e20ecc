/*
 * Runs the life cycle and session-facing side of DelayDetectionManager. init parses a fresh
 * configuration, bumps the run generation and publishes the configuration under m_mutex. Session
 * traffic arrives through onGameServerMatched, which picks an area switch or a game-server
 * detection and posts it to the io loop with the detecting flag raised. switchDetectionArea and
 * detectGameServer record each trigger and forward it to hooks installed elsewhere, clearing the
 * flag when they cannot proceed. The Riot entry points store the area and callback under m_mutex,
 * copy the probe payload, then switch area. reset returns every field to its fresh-process state.
 * m_mutex guards the configuration pointers, main area, start log and Riot area, flag, callback
 * and call log.
 */
#include "engine/delay/delayDetectionManager.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/gameCustomConf.h"

namespace hxproxy {

namespace {

// The acceleration mode in which the VPN carries the game: no detection.
constexpr uint32_t kVpnAccMode = 2;

}  // namespace

bool DelayDetectionManager::init(const std::string& config, uint32_t gameId) {
    // A configuration whose run never started (detection off, or a start
    // that failed after parsing) is never stopped: it must not outlive that
    // run into this one.
    if (!m_runStarted) {
        // Held only for the two pointer resets, since conf() below takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conf.reset();
        m_customConf.reset();
    }
    // While a run is started its configuration survives the block above, so conf() is non-null and
    // init refuses.
    if (!checkAccMode(gameId, false)) return false;
    if (conf()) {
        HXLOG_DEBUG("DelayDetectionManager::init() called, but already initialized, m_gameid:%d, gameId:%d",
                    m_gameId.load(), gameId);
        return false;
    }
    // The new configuration is parsed before anything is published, so a bad text leaves the
    // current state untouched.
    auto parsed = std::make_shared<DelayDetectionConf>();
    if (!parsed->parse(config)) {
        HXLOG_ERROR("parse delay detection config failed");
        return false;
    }
    // Whatever an earlier run left posted or armed belongs to that run.
    ++m_generation;
    {
        // Configuration and Riot state change together under one lock, so a packet-path reader
        // sees either the old run or the new one.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conf = std::move(parsed);
        m_riotDetectionStarted = false;
        m_riotArea.clear();
        m_riotDelayCallback = nullptr;
    }
    m_gameId = gameId;
    // Cleared for the new run: triggers stay refused until an area is marked ready again.
    m_isReady = false;
    m_roundIndex = 0;
    m_detectionStarted = false;
    m_isDetecting = false;
    // A pending Riot wait of an earlier run would otherwise fire into this one.
    clearRiotState();
    // Milliseconds since the epoch, kept as text.
    m_startAccTime = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    // An empty description has no path: the game runs on its plain server.
    auto node = ConfigManagerAgg::instance()->getAccNodeE(gameId);
    auto link = node ? node->getMultiLink() : nullptr;
    // Multi-link only when the node has a description with at least one link.
    m_isMultiLink = link && link->getLinkCount() > 0;
    return true;
}

bool DelayDetectionManager::checkAccMode(uint32_t gameId, bool custom) const {
    auto base = ConfigManagerAgg::instance()->getGameBaseE(gameId);
    if (!base) {
        HXLOG_ERROR("get game %d base failed", gameId);
        return false;
    }
    // `custom` changes only the log text; the result is the same.
    if (base->getAccMode() == kVpnAccMode) {
        if (custom)
            HXLOG_DEBUG("bypass vpn mode do not start delay detection:%d", gameId);
        else
            HXLOG_DEBUG("vpn mode do not start delay detection:%d", gameId);
        return false;
    }
    return true;
}

bool DelayDetectionManager::isGameEnabled(uint32_t gameId) const {
    // Works on a held copy, so a concurrent swap of m_conf cannot free the object mid-check.
    auto held = conf();
    return held && held->isEnable() && gameId == m_gameId.load();
}

std::shared_ptr<DelayDetectionConf> DelayDetectionManager::conf() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a shared copy, so the caller keeps the configuration alive even after init or reset
    // replaces it.
    return m_conf;
}

std::shared_ptr<GameCustomConf> DelayDetectionManager::getGameCustomConf() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_customConf;
}

void DelayDetectionManager::setControlSessionManager(std::shared_ptr<ControlSessionManager> manager) {
    // A null manager is ignored and the existing one stays.
    if (manager) m_controlSessionManager = std::move(manager);
}

std::string DelayDetectionManager::getMainArea() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mainArea;
}

bool DelayDetectionManager::needSwitchArea(const std::string& area) const {
    if (area.empty()) {
        HXLOG_DEBUG("check area failed,\"area\" is empty");
        return false;
    }
    if (!m_isReady) {
        HXLOG_DEBUG("delay detection env not ready");
        return false;
    }
    // Example: with m_area "hk", "jp" returns true and "hk" returns false.
    if (area == m_area) return false;
    HXLOG_INFO("need now switch to %s area", area.c_str());
    return true;
}

bool DelayDetectionManager::isGameServerChanged(const std::string& area,
                                                const std::shared_ptr<EndPointAdapter>& server) const {
    if (!m_isReady) {
        HXLOG_DEBUG("check game server env not ready");
        return false;
    }
    // Only servers of the current area count.
    if (area.empty() || area != m_area || !server) return false;
    const std::string address = server->getAddressString();
    if (address.empty()) return false;
    // Addresses already marked unreachable never trigger a new detection.
    for (const auto& unreachable : m_unreachableGameServers) {
        if (unreachable == address) return false;
    }
    // Example: same address on port 7001 while the endpoint has 7000 retargets the uploader and
    // returns false.
    if (address == m_gameServerIp) {
        // The same server on another port: the uploader follows it.
        if (m_gameServerEndpoint && server->getPort() != m_gameServerEndpoint->getPort() && m_delayUploader) {
            m_delayUploader->setGameServer(*server);
        }
        return false;
    }
    return true;
}

void DelayDetectionManager::setReadyArea(const std::string& area) {
    m_area = area;
    m_isReady = true;
}

void DelayDetectionManager::switchDetectionArea(const std::string& area,
                                                const std::shared_ptr<EndPointAdapter>& server, bool riot) {
    recordStart("switchDetectionArea", area, server);
    // onGameServerMatched raised the detecting flag before posting, so it must be lowered here or
    // every later trigger would be refused.
    if (!m_switchAreaHook) {
        m_isDetecting = false;
        return;
    }
    // The hook is then responsible for the detecting flag.
    m_switchAreaHook(*this, area, server, riot);
}

void DelayDetectionManager::detectGameServer(const std::string& area,
                                             const std::shared_ptr<EndPointAdapter>& server) {
    // Recorded even when the detection is refused below.
    recordStart("detectGameServer", area, server);
    if (!server) {
        m_isDetecting = false;
        return;
    }
    HXLOG_DEBUG("detection the game server: %s", server->getAddressString().c_str());
    if (server->isIpv6()) {
        HXLOG_ERROR("game server ip is ipv6, not support");
        // Else no trigger would be taken again until the next start.
        m_isDetecting = false;
        return;
    }
    if (!m_detectServerHook) {
        m_isDetecting = false;
        return;
    }
    m_detectServerHook(*this, area, server, false);
}

bool DelayDetectionManager::acceptsPingTraffic(uint32_t gameId) const {
    // While Riot detection is enabled, ping traffic is left to it.
    return !isRiotGameDetectionEnabled() && isGameEnabled(gameId);
}

bool DelayDetectionManager::onGameServerMatched(boost::asio::io_context& io, std::string area,
                                                const std::shared_ptr<EndPointAdapter>& server) {
    // "tunnel" stands for the main area set through setMainArea.
    if (area == "tunnel") area = getMainArea();
    // The calls run after the data path returned, on copies of their own;
    // the detecting flag keeps further matches from posting more meanwhile.
    if (needSwitchArea(area)) {
        // An area switch takes precedence; a game-server change is only checked in the current
        // area.
        setDetecting(true);
        boost::asio::post(io, [this, area, copy = std::make_shared<EndPointAdapter>(*server)] {
            switchDetectionArea(area, copy, false);
        });
        return true;
    }
    if (isGameServerChanged(area, server)) {
        setDetecting(true);
        boost::asio::post(io, [this, area, copy = std::make_shared<EndPointAdapter>(*server)] {
            detectGameServer(area, copy);
        });
        return true;
    }
    return false;
}

void DelayDetectionManager::recordStart(const char* operation, const std::string& area,
                                        const std::shared_ptr<EndPointAdapter>& server) {
    // Built outside the lock; a null server is recorded with an empty address and game id 0.
    Start start{operation, area, server ? server->toString() : std::string(),
                server ? server->getGameId() : 0};
    HXLOG_DEBUG("%s area:%s, game server:%s", operation, area.c_str(), start.server.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_starts.push_back(std::move(start));
}

void DelayDetectionManager::setEnabledGame(uint32_t gameId, bool enabled) {
    // Every other setting keeps its header default, including an interval of 1500.
    auto settings = std::make_shared<DelayDetectionConf>();
    settings->setEnable(enabled);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gameId = gameId;
    m_conf = std::move(settings);
}

void DelayDetectionManager::setMainArea(const std::string& area) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mainArea = area;
}

std::vector<DelayDetectionManager::Start> DelayDetectionManager::getStarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_starts;
}

std::string DelayDetectionManager::getRiotDetectionArea() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_riotArea;
}

bool DelayDetectionManager::isRiotGameDetectionStarted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_riotDetectionStarted;
}

void DelayDetectionManager::finishRiotGameDetection() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the hook runs.
        m_riotCalls.push_back({"finishRiotGameDetection", m_riotArea, {}, {}, 0, 0, 0});
    }
    // The detectors are linked with the run: start installs the choice.
    if (m_finishRiotHook) m_finishRiotHook(*this);
    // Cleared after the hook, so the hook still sees the Riot timer, endpoint, probe and counters.
    clearRiotState();
}

void DelayDetectionManager::clearRiotState() {
    if (m_riotTimer) {
        m_riotTimer->cancel();
        m_riotTimer.reset();
    }
    m_riotTimeout = 0;
    m_riotEndpoint.reset();
    m_riotProbe.reset();
    m_riotProbeCount = 0;
    m_activeRiotDetectors = 0;
    // Declared before the lock guard, so the moved callback is destroyed after the mutex is
    // released.
    DelayCallback dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_riotDetectionStarted = false;
    dropped = std::move(m_riotDelayCallback);
    // Assigned explicitly because a moved-from std::function is left in an unspecified state.
    m_riotDelayCallback = nullptr;
}

void DelayDetectionManager::startLolDetection(const std::string& area,
                                              const std::shared_ptr<EndPointAdapter>& endpoint,
                                              const BufferPtr& payload, uint32_t probeCount,
                                              DelayCallback callback) {
    // Returns silently when detection is off for the current game or there is no endpoint; nothing
    // is recorded.
    if (!isGameEnabled(m_gameId) || !endpoint) return;
    const size_t size = payload ? payload->size() : 0;
    m_riotProbeCount = probeCount;
    m_activeRiotDetectors = 0;
    HXLOG_INFO("start Riot game detection, area:%s, endpoint=%s, buffer size=%d, count:%d", area.c_str(),
               endpoint->getAddressString().c_str(), static_cast<int>(size), static_cast<int>(probeCount));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The callback is stored before the detectors start, so their first measurement can be
        // delivered.
        m_riotDelayCallback = std::move(callback);
        const std::string target = endpoint->toString();
        // LOL probes the game server itself, so the same address fills both the endpoint and the
        // game-server fields.
        m_riotCalls.push_back({"startLolDetection", area, target, target, size, probeCount, 0});
    }
    startRiotGameDetection(area, endpoint, endpoint, payload);
}

void DelayDetectionManager::startValorantDetection(const std::string& area,
                                                   const std::shared_ptr<EndPointAdapter>& probe,
                                                   const std::shared_ptr<EndPointAdapter>& gameServer,
                                                   const BufferPtr& payload, uint32_t waitMs) {
    // No callback is stored for Valorant, so deliverRiotDelay returns false during its run.
    if (!isGameEnabled(m_gameId) || !probe || !gameServer) return;
    const size_t size = payload ? payload->size() : 0;
    m_riotTimeout = waitMs;
    m_riotProbeCount = 0;
    HXLOG_INFO("start Riot game detection, area:%s, endpoint=%s, buffer size=%d, timeout:%d", area.c_str(),
               probe->getAddressString().c_str(), static_cast<int>(size), static_cast<int>(waitMs));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_riotCalls.push_back(
            {"startValorantDetection", area, probe->toString(), gameServer->toString(), size, 0, waitMs});
    }
    startRiotGameDetection(area, probe, gameServer, payload);
}

void DelayDetectionManager::startRiotGameDetection(const std::string& area,
                                                   const std::shared_ptr<EndPointAdapter>& endpoint,
                                                   const std::shared_ptr<EndPointAdapter>& gameServer,
                                                   const BufferPtr& payload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The packet path reads this flag and area, hence the lock.
        m_riotDetectionStarted = true;
        m_riotArea = area;
    }
    m_riotEndpoint = endpoint;
    m_riotGameServer = gameServer;
    // A copy of its own: the game detection reuses its payload buffer.
    const size_t size = payload ? payload->size() : 0;
    // A zero-size payload still gets an empty buffer, so m_riotProbe is non-null afterwards.
    m_riotProbe = newBuffer(static_cast<uint32_t>(size));
    if (size) m_riotProbe->write(payload->c_data(), size);
    HXLOG_INFO("Riot game area=%s, curr area=%s", area.c_str(), m_area.c_str());
    // Already in the area with a direct detector present: no switch is triggered.
    if (area == m_area && m_riotDirectDetector) return;
    // riot == true marks the switch as serving the Riot detection.
    switchDetectionArea(area, endpoint, true);
}

std::vector<DelayDetectionManager::RiotCall> DelayDetectionManager::getRiotCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_riotCalls;
}

bool DelayDetectionManager::deliverRiotDelay(const std::string& route, int delay) {
    DelayCallback callback;
    std::string area;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copies are taken so that a concurrent clearRiotState cannot destroy the callback while
        // it runs.
        callback = m_riotDelayCallback;
        area = m_riotArea;
    }
    // Called without the lock: the callback is the detector's own code.
    if (!callback) return false;
    callback(route, area, delay);
    return true;
}

void DelayDetectionManager::onSessionConnected(uint32_t, uint32_t gameId) {
    HXLOG_DEBUG("bypass connected, game id:%d", gameId);
    // Without a hook, a connection does nothing.
    if (m_bypassConnectedHook) m_bypassConnectedHook(*this);
}

void DelayDetectionManager::onSessionSignedIn(uint32_t, uint32_t) {
    if (m_bypassSignedInHook) m_bypassSignedInHook(*this);
}

void DelayDetectionManager::resetBypass() {
    m_bypassConnectedHook = nullptr;
    m_bypassSignedInHook = nullptr;
    m_bypassStartTimer.reset();
    m_bypassDetectionStarted = false;
    m_bypassDetectionPointRetryTimer.reset();
    m_bypassControlSessionManager.reset();
    m_bypass.clear();
    m_riotBypassDetector.reset();
    m_riotBypassSession.reset();
    m_riotBypassCounted = false;
}

// The locked block and clearRiotState are kept apart because clearRiotState takes m_mutex itself.
void DelayDetectionManager::reset() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_riotDetectionStarted = false;
        m_riotArea.clear();
        m_riotDelayCallback = nullptr;
        m_riotCalls.clear();
        m_conf.reset();
        m_customConf.reset();
        m_mainArea.clear();
        m_starts.clear();
    }
    clearRiotState();
    m_riotGameServer.reset();
    m_riotDirectDetector.reset();
    m_riotTunnelDetector.reset();
    m_riotTunnelSession.reset();
    m_finishRiotHook = nullptr;
    // Bumped so that loop tasks posted by the ending run see a stale generation and do nothing.
    ++m_generation;
    m_gameId = 0;
    // A later init then clears any leftover configuration before parsing.
    m_runStarted = false;
    m_isReady = false;
    m_ioContext.reset();
    m_intermediary.reset();
    m_controlSessionManager.reset();
    m_detectionStarted = false;
    m_roundIndex = 0;
    m_pointIps.reset();
    m_results = DelayDetectionResult();
    m_isDetecting = false;
    m_area.clear();
    m_gameServerIp.clear();
    m_gameServerEndpoint.reset();
    m_detectionTargetIp.clear();
    m_unreachableGameServers.clear();
    m_detectionTargetCache.clear();
    m_detectionDstSelector.reset();
    m_delayUploader.reset();
    m_detectionPointUploader.reset();
    m_gameServerRound = 0;
    m_isBypassMultiLink = false;
    m_realTimeReportTimer.reset();
    // Bypass state is cleared after the result lists, which its detectors were bound to fill.
    resetBypass();
    m_switchAreaHook = nullptr;
    m_detectServerHook = nullptr;
    m_riotDetectionEnabled = false;
}

}  // namespace hxproxy

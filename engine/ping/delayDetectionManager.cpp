/*
 * Holds the latency-detection state that sessions and the engine client read and set. Most fields
 * sit under one mutex, and a few flags are atomics read without it. No detection is carried out.
 * init always declines. switchDetectionArea and detectGameServer only append a Start. The Riot
 * start calls, when setEnabledGame has enabled a game, record a RiotCall; the LOL start also keeps
 * the delay callback that deliverRiotDelay later calls with a delay handed in by hand. stop and
 * finishRiotGameDetection clear the Riot state, and reset returns every field to its initial
 * value. A static initializer registers the singleton as the RiotGameDetection provider.
 */
#include "engine/ping/delayDetectionManager.h"

#include "engine/common/json_util.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// The provider function hands out the singleton, so RiotGameDetection callers reach this manager
// without naming it.
RiotGameDetection* riotGameDetection() {
    return DelayDetectionManager::instance();
}

// Installed whenever the manager is linked in: the game detectors below it
// reach it through this provider.
[[maybe_unused]] const bool kRiotProviderInstalled =
    (RiotGameDetection::setProvider(&riotGameDetection), true);

}  // namespace

// Both arguments are ignored, and m_initialized is left as it was; only setEnabledGame can enable
// a game.
bool DelayDetectionManager::init(const std::string&, uint32_t) {
    // No detection settings are understood yet, so detection never applies.
    return false;
}

bool DelayDetectionManager::isGameEnabled(uint32_t gameId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both conditions must hold. After setEnabledGame(5, true), isGameEnabled(5) is true and
    // isGameEnabled(6) is false.
    return m_initialized && gameId == m_gameId;
}

std::string DelayDetectionManager::stop(uint32_t gameId) {
    // The moved-out callback is destroyed when the function returns, after the lock is released,
    // so anything the callback owns is torn down without holding m_mutex.
    DelayCallback dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a matching game id is disabled, but the Riot state below is cleared for any id.
        if (gameId == m_gameId) m_initialized = false;
        // The Riot flag and detection belong to the engine run that parsed
        // the game: the next start begins without them.
        m_riotDetectionStarted = false;
        m_riotArea.clear();
        dropped = std::move(m_riotDelayCallback);
        m_riotDelayCallback = nullptr;
    }
    // This flag is an atomic, so it is cleared outside the lock.
    m_riotDetectionEnabled = false;
    // No detection runs, so there is never a final result text.
    return {};
}

void DelayDetectionManager::setGameCustomConfig(const std::string& operations) {
    rapidjson::Document doc;
    // A failed parse or a missing "operations" member leaves list null, which is logged and
    // ignored.
    const rapidjson::Value* list = json::parse(doc, operations) ? json::member(&doc, "operations") : nullptr;
    if (!list || !list->IsArray()) {
        HXLOG_DEBUG("parse game custom config failed");
        return;
    }
    for (const auto& op : list->GetArray()) {
        const rapidjson::Value* type = json::member(op, "type");
        const rapidjson::Value* value = json::member(op, "value");
        // Entries are skipped unless "type" is the string "delayDetection" and a "value" member
        // exists. The value may be of any JSON type.
        if (!type || !type->IsString() || std::string(type->GetString()) != "delayDetection" || !value)
            continue;
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        // The value is written back out as compact JSON text. For
        // {"operations":[{"type":"delayDetection","value":{"a":1}}]}, the stored text is {"a":1}.
        value->Accept(writer);
        // Detection itself comes with its own issue; the settings wait here for it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_customConfig.assign(buffer.GetString(), buffer.GetSize());
        return;
    }
    // Reached when no entry matches; the earlier custom config stays in place.
    HXLOG_DEBUG("parse game custom config failed");
}

std::string DelayDetectionManager::getGameCustomConfig() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_customConfig;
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
    // Past the empty check, the answer is the hand-set flag whatever the area is.
    return m_needSwitchArea.load();
}

bool DelayDetectionManager::isGameServerChanged(const std::string& area,
                                                const std::shared_ptr<EndPointAdapter>& server) const {
    // An empty area or a null server always reads as unchanged; otherwise the answer is the
    // hand-set flag.
    if (area.empty() || !server) return false;
    return m_gameServerChanged.load();
}

void DelayDetectionManager::switchDetectionArea(const std::string& area,
                                                const std::shared_ptr<EndPointAdapter>& server, bool) {
    // The riot argument plays no part; every call is recorded the same way.
    recordStart("switchDetectionArea", area, server);
}

void DelayDetectionManager::detectGameServer(const std::string& area,
                                             const std::shared_ptr<EndPointAdapter>& server) {
    // An IPv6 game server is logged and not recorded.
    if (server && server->isIpv6()) {
        HXLOG_ERROR("game server ip is ipv6, not support");
        return;
    }
    recordStart("detectGameServer", area, server);
}

void DelayDetectionManager::recordStart(const char* operation, const std::string& area,
                                        const std::shared_ptr<EndPointAdapter>& server) {
    // A null server is recorded with an empty address and game id 0. The strings are built and
    // logged before the lock is taken, so the lock covers only the push.
    Start start{operation, area, server ? server->toString() : std::string(),
                server ? server->getGameId() : 0};
    HXLOG_DEBUG("%s area:%s, game server:%s", operation, area.c_str(), start.server.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_starts.push_back(std::move(start));
}

void DelayDetectionManager::setEnabledGame(uint32_t gameId, bool enabled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gameId = gameId;
    m_initialized = enabled;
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
    // The callback is moved out under the lock and destroyed after it, as in stop.
    DelayCallback dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_riotDetectionStarted = false;
        dropped = std::move(m_riotDelayCallback);
        m_riotDelayCallback = nullptr;
        // m_riotArea is kept and recorded, so getRiotDetectionArea still returns it after the
        // finish.
        m_riotCalls.push_back({"finishRiotGameDetection", m_riotArea, {}, {}, 0, 0, 0});
    }
}

void DelayDetectionManager::startLolDetection(const std::string& area,
                                              const std::shared_ptr<EndPointAdapter>& endpoint,
                                              const BufferPtr& payload, uint32_t probeCount,
                                              DelayCallback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // While no game is enabled, the start is dropped without a log or a record, and the callback
    // is not stored.
    if (!m_initialized) return;
    const std::string target = endpoint ? endpoint->toString() : std::string();
    const size_t size = payload ? payload->size() : 0;
    HXLOG_INFO("start Riot game detection, area:%s, endpoint=%s, buffer size=%d, count:%d", area.c_str(),
               endpoint ? endpoint->getAddressString().c_str() : "", static_cast<int>(size),
               static_cast<int>(probeCount));
    m_riotDelayCallback = std::move(callback);
    m_riotDetectionStarted = true;
    m_riotArea = area;
    // The one endpoint is recorded both as the probe target and as the game server.
    m_riotCalls.push_back({"startLolDetection", area, target, target, size, probeCount, 0});
}

void DelayDetectionManager::startValorantDetection(const std::string& area,
                                                   const std::shared_ptr<EndPointAdapter>& probe,
                                                   const std::shared_ptr<EndPointAdapter>& gameServer,
                                                   const BufferPtr& payload, uint32_t waitMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialized) return;
    const size_t size = payload ? payload->size() : 0;
    HXLOG_INFO("start Riot game detection, area:%s, endpoint=%s, buffer size=%d, timeout:%d", area.c_str(),
               probe ? probe->getAddressString().c_str() : "", static_cast<int>(size),
               static_cast<int>(waitMs));
    // This start leaves m_riotDelayCallback alone, so a callback stored by an earlier LOL start
    // stays deliverable.
    m_riotDetectionStarted = true;
    m_riotArea = area;
    m_riotCalls.push_back({"startValorantDetection", area, probe ? probe->toString() : std::string(),
                           gameServer ? gameServer->toString() : std::string(), size, 0, waitMs});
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
        // The callback is copied rather than moved, so repeated deliveries reach it, and a stop
        // running meanwhile cannot destroy it while it runs.
        callback = m_riotDelayCallback;
        area = m_riotArea;
    }
    // Called without the lock: the callback is the detector's own code.
    if (!callback) return false;
    callback(route, area, delay);
    return true;
}

void DelayDetectionManager::reset() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_riotDetectionStarted = false;
        m_riotArea.clear();
        m_riotDelayCallback = nullptr;
        m_riotCalls.clear();
        m_initialized = false;
        m_gameId = 0;
        m_customConfig.clear();
        m_mainArea.clear();
        m_starts.clear();
    }
    // The atomic flags are cleared after the lock is released; a reader may briefly see the
    // cleared fields with old flags.
    m_isDetecting = false;
    m_needSwitchArea = false;
    m_gameServerChanged = false;
    m_riotDetectionEnabled = false;
}

}  // namespace hxproxy

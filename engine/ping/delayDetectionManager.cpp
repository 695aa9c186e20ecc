#include "engine/ping/delayDetectionManager.h"

#include "engine/common/json_util.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool DelayDetectionManager::init(const std::string&, uint32_t) {
    // No detection settings are understood yet, so detection never applies.
    return false;
}

bool DelayDetectionManager::isGameEnabled(uint32_t gameId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialized && gameId == m_gameId;
}

std::string DelayDetectionManager::stop(uint32_t gameId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (gameId == m_gameId) m_initialized = false;
    return {};
}

void DelayDetectionManager::setGameCustomConfig(const std::string& operations) {
    rapidjson::Document doc;
    const rapidjson::Value* list = json::parse(doc, operations) ? json::member(&doc, "operations") : nullptr;
    if (!list || !list->IsArray()) {
        HXLOG_DEBUG("parse game custom config failed");
        return;
    }
    for (const auto& op : list->GetArray()) {
        const rapidjson::Value* type = json::member(op, "type");
        const rapidjson::Value* value = json::member(op, "value");
        if (!type || !type->IsString() || std::string(type->GetString()) != "delayDetection" || !value)
            continue;
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value->Accept(writer);
        // Detection itself comes with its own issue; the settings wait here for it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_customConfig.assign(buffer.GetString(), buffer.GetSize());
        return;
    }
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
    return m_needSwitchArea.load();
}

bool DelayDetectionManager::isGameServerChanged(const std::string& area,
                                                const std::shared_ptr<EndPointAdapter>& server) const {
    if (area.empty() || !server) return false;
    return m_gameServerChanged.load();
}

void DelayDetectionManager::switchDetectionArea(const std::string& area,
                                                const std::shared_ptr<EndPointAdapter>& server, bool) {
    recordStart("switchDetectionArea", area, server);
}

void DelayDetectionManager::detectGameServer(const std::string& area,
                                             const std::shared_ptr<EndPointAdapter>& server) {
    if (server && server->isIpv6()) {
        HXLOG_ERROR("game server ip is ipv6, not support");
        return;
    }
    recordStart("detectGameServer", area, server);
}

void DelayDetectionManager::recordStart(const char* operation, const std::string& area,
                                        const std::shared_ptr<EndPointAdapter>& server) {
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

void DelayDetectionManager::reset() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initialized = false;
        m_gameId = 0;
        m_customConfig.clear();
        m_mainArea.clear();
        m_starts.clear();
    }
    m_isDetecting = false;
    m_needSwitchArea = false;
    m_gameServerChanged = false;
    m_riotDetectionEnabled = false;
}

}  // namespace hxproxy

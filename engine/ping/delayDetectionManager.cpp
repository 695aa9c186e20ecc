#include "engine/ping/delayDetectionManager.h"

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool DelayDetectionManager::init(const std::string&, uint32_t) {
    // No detection settings are understood yet, so detection never applies.
    return false;
}

bool DelayDetectionManager::isGameEnabled(uint32_t gameId) const { return m_initialized && gameId == m_gameId; }

std::string DelayDetectionManager::stop(uint32_t gameId) {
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
        if (!type || !type->IsString() || std::string(type->GetString()) != "delayDetection" || !value) continue;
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

}  // namespace hxproxy

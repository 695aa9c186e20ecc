#include "engine/config/game/delta_force/delta_force_detection_vo.h"

#include "engine/common/tickTock.h"
#include "engine/config/game/profile_section.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool DeltaForceDetectionVO::parse(const rapidjson::Value& root) {
    return gamejson::profileSection(root, "DeltaForceDetection", "DeltaForceDetection not exist") != nullptr;
}

bool DeltaForceDetectionVO::checkGameClose(const BufferPtr&) {
    const uint32_t interval = m_interval.load();
    if (interval == 0) return false;
    const uint64_t now = tickTockCounts.load();
    const uint64_t last = m_tickTockCounts.load();
    if (now - last <= interval) return false;
    HXLOG_DEBUG("DeltaForceRuleVO isGameClose, tickTockCounts:%llu", static_cast<unsigned long long>(now));
    HXLOG_DEBUG("DeltaForceRuleVO isGameClose, m_tickTockCounts:%llu", static_cast<unsigned long long>(last));
    HXLOG_DEBUG("DeltaForceRuleVO isGameClose, m_interval:%u", interval);
    uploadGameCloseInfo();
    return true;
}

void DeltaForceDetectionVO::uploadGameCloseInfo() {
    const char* info = R"({"delta_force_detection":{"game_close":true}})";
    HXLOG_DEBUG("DeltaForceDetectionVO uploadGameCloseInfo gameInfo:%s", info);
    EventUpLoad::instance()->uploadMessage(0, "GAME_FEATURE_INFO", info);
}

}  // namespace hxproxy

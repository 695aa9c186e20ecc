#include "engine/config/game/delta_force/delta_force_detection_vo.h"

#include "engine/config/game/profile_section.h"

namespace hxproxy {

bool DeltaForceDetectionVO::parse(const rapidjson::Value& root) {
    return gamejson::profileSection(root, "DeltaForceDetection", "DeltaForceDetection not exist") != nullptr;
}

}  // namespace hxproxy

#include "engine/config/game/valorant/valorant_detection_vo.h"

#include "engine/config/game/profile_section.h"

namespace hxproxy {

bool ValorantDetectionVO::parse(const rapidjson::Value& root) {
    return gamejson::profileSection(root, "valorantDetection", "valorantDetection not exist") != nullptr;
}

}  // namespace hxproxy

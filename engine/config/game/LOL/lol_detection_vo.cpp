#include "engine/config/game/LOL/lol_detection_vo.h"

#include "engine/config/game/profile_section.h"

namespace hxproxy {

bool LOLDetectionVO::parse(const rapidjson::Value& root) {
    return gamejson::profileSection(root, "LOLDetection", "LOLDetection not exist") != nullptr;
}

}  // namespace hxproxy

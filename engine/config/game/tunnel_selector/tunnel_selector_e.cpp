#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"

#include "engine/config/game/profile_section.h"

namespace hxproxy {

bool TunnelSelectorE::parse(const rapidjson::Value& root) {
    const rapidjson::Value* section =
        gamejson::profileSection(root, "tunnel_selector", "tunnel_selector is not exist or not object");
    if (!section) return false;
    if (!gamejson::object(*section, "selector_policy")) {
        HXLOG_DEBUG("selector_policy is not exist or not object");
        return false;
    }
    if (!gamejson::object(*section, "game_region_echo_manager")) {
        HXLOG_DEBUG("game_region_echo_manager is not exist or not object");
        return false;
    }
    m_parsed = true;
    return true;
}

}  // namespace hxproxy

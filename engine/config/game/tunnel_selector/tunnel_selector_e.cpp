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

void TunnelSelectorE::addGameServerIp(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gameServerIps.insert(address);
}

bool TunnelSelectorE::isGameServerIp(const std::string& address) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gameServerIps.count(address) != 0;
}

std::set<std::string> TunnelSelectorE::getGameServerIps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gameServerIps;
}

}  // namespace hxproxy

#pragma once

// The tunnel selector of a game: its policy and echo-manager sections. The
// selection by measured delay is added with the delay detectors.

#include <mutex>
#include <set>
#include <string>

#include <rapidjson/fwd.h>

namespace hxproxy {

class TunnelSelectorE {
public:
    TunnelSelectorE() = default;

    // True when the "tunnel_selector" section and its parts are complete.
    bool parse(const rapidjson::Value& root);

    bool isParsed() const { return m_parsed; }

    // Addresses that sessions recognised as the game's servers; only grows.
    void addGameServerIp(const std::string& address);
    bool isGameServerIp(const std::string& address) const;
    std::set<std::string> getGameServerIps() const;

    // The area's relay became reachable, or a hop session found it still
    // down; the delay-based selection that acts on them is not built yet.
    void onRegionUp(const std::string& area) { (void)area; }
    void onRegionDown(const std::string& area) { (void)area; }

private:
    bool m_parsed = false;
    std::set<std::string> m_gameServerIps;
    // Sessions of the redirect manager's loop record addresses too.
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy

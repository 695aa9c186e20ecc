// One game's LAN-sharing settings: the game, relay and TCP servers (with their
// ports) the Mac answers devices on the sharing bridge for, the HTTP server
// and whether the uplink is cellular.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace hxproxy {

class HotspotConfigMgr {
public:
    using ServerMap = std::unordered_map<std::string, std::set<int32_t>>;

    // root: the game's document root (holding "divert" and "client").
    bool parse(const rapidjson::Value& root);
    bool parseRouteNsServer(const rapidjson::Value& root);
    bool parseDivertNsServer(const rapidjson::Value& root);

    ServerMap getServers() const { return m_servers; }
    ServerMap getRelayServers() const { return m_relayServers; }
    ServerMap getTcpServers() const { return m_tcpServers; }
    std::vector<std::string> getVirtualIps() const { return m_virtualIps; }
    bool getIs4G() const { return m_is4G; }
    std::string getHttpServerIp() const { return m_httpServerIp; }
    uint16_t getHttpServerPort() const { return m_httpServerPort; }

private:
    bool parseNsServer(const rapidjson::Value& root, const rapidjson::Value* nsServer, bool routeLayout);

    ServerMap m_servers;
    ServerMap m_relayServers;
    std::vector<std::string> m_virtualIps;
    bool m_is4G = false;
    ServerMap m_tcpServers;
    uint16_t m_httpServerPort = 0;
    std::string m_httpServerIp;
};

}  // namespace hxproxy

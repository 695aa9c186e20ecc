#pragma once
// Everything one attempt to switch acceleration on collects for the engine. The connect sequence fills
// it; LMAccConfigManager::buildHelperConfig turns it into the helper's two start dictionaries. An empty
// text and a null JSON value stand for "not set" and are written as the empty value of their kind.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hxapp {

struct HXVPNConfigInfo {
    bool coverageOn = false;
    std::string username;
    std::string password;
    std::string nodeIp;
    std::string nodePort;
    std::string sn;
    std::int64_t gameId = 0;
    nlohmann::json cn2Info;  // dictionary
    std::string diverFileName;
    nlohmann::json divertInfo;  // dictionary: the decrypted divert document
    std::int64_t udping_port = 0;
    bool localDiffluence = false;
    bool accPing = false;
    bool newProxyMode = false;
    std::string defaultDNS;
    nlohmann::json hxproxy_game_config;  // dictionary
    std::string gameArea;
    bool isHotspotMode = false;
    std::int64_t clientType = 0;
    bool isExclusive = false;
    std::string defaultDns;
    bool isUseMultiTunnel = false;
    nlohmann::json mutiTunnelConfig;  // dictionary
    bool isHotspotWifiMode = false;
    std::vector<std::string> exclusive_node_list;
    std::vector<std::string> node_list;
    std::string appType;
    std::string appVersion;
    std::int64_t zoneId = 0;
    std::string zoneFlag;
    nlohmann::json multiLink;  // array
    bool isMultiLinkCheck = false;
    nlohmann::json multiLinkCompareInfo;  // dictionary
    nlohmann::json mutiZoneTunnelInfo;    // array
    std::string geoIpSavePath;
    nlohmann::json clientDivert;  // dictionary
    bool isVless = false;
    std::string uuid;
    std::int64_t vlessNodePort = 0;
    std::vector<std::string> tlsSni;
    std::int64_t total_up_rate_limit = -1;
    std::int64_t total_down_rate_limit = -1;
    std::vector<std::string> blackListIps;
    nlohmann::json mutiZoneInfo;             // array
    nlohmann::json netCoreGlobalConfigInfo;  // array
    nlohmann::json delay_detection;          // dictionary
    bool ping_full_link = false;
    std::string group_id;
    std::string login_token;
    bool disableUpdateGroupId = false;
};

}  // namespace hxapp

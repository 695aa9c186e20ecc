// The start document the client and configuration tests begin from: one
// realistic text whose sections a test replaces by setting a member.
#pragma once

#include <cstdint>
#include <string>

namespace hxtest {

// Each string member is spliced into text() verbatim, so it must be a JSON fragment that fits
// where text() places it.
struct StartDocument {
    uint32_t gameId = 7;
    uint32_t mode = 8;
    // clientExtra follows "group_id" with no separator, so it must start with a comma, as in `,
    // "x": 1`; the same holds for rootExtra after "local".
    std::string clientExtra;  // members added to "client", each behind a comma
    // Becomes the value of "global_config" as is.
    std::string globalConfig = R"([{"key": "NETCORE_AUTH_METHOD", "value": "hmac"}])";
    // Becomes the value of "hxproxy_game_config" inside "customProfile".
    std::string gameConfig = "{}";  // customProfile's "hxproxy_game_config"
    std::string local = R"({"server": {"localaddress": "192.168.1.5",
                       "localdnsservers": ["10.10.10.1", "", "192.168.1.1"]}})";
    std::string rootExtra;  // members added to the root, each behind a comma

    // mode and gameId go in as bare decimal numbers; gameId 7 gives `"game_id": 7`.
    std::string text() const {
        return R"({
  "client": {
    "eventId": 123, "network_way": "wifi",
    "product_line": {"type": "mac", "version": "2.4.1"},
    "client_type": 3, "sn": "SN-0001",
    "username": "alice", "password": "s3cret-pass",
    "tunId": "tap7", "tunIp": "10.20.0.2", "tunMask": "255.255.0.0",
    "mode": )" +
               std::to_string(mode) +
               R"(, "serverid": 17, "select_zone_flag": "1",
    "login_token": "tok-abc", "group_id": "g1")" +
               clientExtra + R"(
  },
  "gameinfo": {"game_id": )" +
               std::to_string(gameId) + R"(},
  "global_config": )" +
               globalConfig +
               R"(,
  "is_old_link": false,
  "SNI": ["zeta.example"],
  "customProfile": {"hxproxy_game_config": )" +
               gameConfig + R"(, "hxproxy_config": {"game_area": "hk"}, "hxproxy_global_config": {}},
  "server": {"address": "192.0.2.10", "port": 443},
  "gl_game_area": "hk",
  "isExclusiveNode": false,
  "multiLink": [],
  "process_list": ["game.exe"],
  "divert": {
    "confVersion": "v3", "apiVersion": "2",
    "dns": {"servers": [{"outTag": "tunnel", "domains": ["example.com"]}], "defaultOutTag": "local"},
    "routing": {"defaultOutTag": "tunnel", "rules": []},
    "dnsPollution": {"domainCheck": ["blocked.test"]},
    "ns_server": {"server_ip": {"203.0.113.5": "game"}, "server_port": {"game": [3074]}}
  },
  "local": )" + local +
               rootExtra + R"(
})";
    }
};

// The document as the engine client's tests start it.
inline std::string clientStartDocument(uint32_t gameId = 7, uint32_t mode = 8,
                                       const std::string& clientExtra = "",
                                       const std::string& rootExtra = "") {
    // Only the ids and the two extras change; every other section keeps the defaults above.
    StartDocument document;
    document.gameId = gameId;
    document.mode = mode;
    document.clientExtra = clientExtra;
    document.rootExtra = rootExtra;
    return document.text();
}

// The document with every section the configuration registry reads.
inline std::string startDocument(uint32_t gameId = 7, const std::string& logLevel = "INFO",
                                 const std::string& clientExtra = "") {
    StartDocument document;
    document.gameId = gameId;
    // Mode 2 here, against 8 in the client tests' default.
    document.mode = 2;
    // The registry's own members come first and the caller's clientExtra after, so that it too
    // must start with a comma.
    document.clientExtra = R"(, "sessionSize": 50, "tunName": "utun7")" + clientExtra;
    // The second and third values are JSON strings holding escaped JSON, so their inner quotes are
    // written as \".
    document.globalConfig = R"([
    {"key": "NETCORE_AUTH_METHOD", "value": "hmac"},
    {"key": "NETCORE_TLS_SNI", "value": "[\"beta.example\", \"alpha.example\"]"},
    {"key": "NETCORE_VPN_DETECTOR", "value": "{\"noTrafficTime\": 30}"}
  ])";
    document.gameConfig = R"({
      "log_level": ")" + logLevel +
                          R"(",
      "p2pTunnel": {
        "p2pServerIp": "198.51.100.7", "p2pServerPort": [7000], "psListenPortList": [9303, 9297],
        "broadcastListenPort": 9302, "psPortalP2pPortRange": "10000-10100", "turnOn": true
      }
    })";
    document.local = R"({"server": {"localaddress": "192.168.1.5", "mark": 1,
                       "localdnsservers": ["192.168.1.1"], "localdnsserver": "192.168.1.1"}})";
    // Starts with a comma because rootExtra follows the "local" value directly.
    document.rootExtra = R"(,
  "divertRpc": {"address": "127.0.0.1", "port": 5353},
  "rpc": {"address": "127.0.0.1", "port": 9000},
  "vip4Address": {"vip4": "10.9.0.2", "vip4Gw": "10.9.0.1"})";
    return document.text();
}

}  // namespace hxtest

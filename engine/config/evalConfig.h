// Tests of configuration texts against the layout the engine expects. Each
// function runs its tests in a fixed order, logs one error line naming the
// first violation and returns the verdict; none throws.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

namespace hxproxy {

// Divert texts.
bool evalDivertTags(const rapidjson::Value& rule);
bool evalDomainName(const rapidjson::Value& root);
bool evalDns(const rapidjson::Value& root);
bool evalDivert(const std::string& text);
bool evalVpnDivert(const std::string& text);
bool evalProcessDivert(const std::string& text);
bool evalProcessAddDivert(const std::string& text);
bool evalLocalDivert(const std::string& text);
bool evalCn2(const std::string& text, bool skipProductLine);

// Start document sections.
bool evalStartConfig(const std::string& text);
bool evalMultiLink(const std::string& text);
bool evalRpc(const std::string& text);
bool evalMultiNetLink(const rapidjson::Value& root);
bool evalNetworkSwitch(const rapidjson::Value& root);
bool evalNetworkCheck(const rapidjson::Value& root);
// 1 tcp, 2 tls, 3 udp, 4 quic; 0 (with an error line) for anything else.
int parseProtocolType(const std::string& name);

// Applies the game's super-proxy settings to the client settings' default
// record; true when the super-proxy domain list was found.
bool getSuperProxyConfig(const std::string& text);

// The "value" of the first global_config entry whose key equals `key`; a
// null value when that entry has none; nullptr when no entry matches.
const rapidjson::Value* findGlobalConfigValue(const rapidjson::Value& root, const char* key);

}  // namespace hxproxy

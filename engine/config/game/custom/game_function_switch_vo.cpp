/*
 * Builds a game's sixteen feature switches. The constructor gives each field the table entry at
 * its position, and parse then overlays booleans found in four parts of the JSON root. Those parts
 * are read in a fixed order that sets precedence: the top-level or cn2.server key for cn2, then
 * the game profile, then the client object, then the global_config array. A later source
 * overwrites an earlier one, except for enableLwip, where a profile value blocks the client's.
 * Keys that are missing or of another kind leave the current value.
 */
#include "engine/config/game/custom/game_function_switch_vo.h"

#include <cstdlib>

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// Entry i is the default of the field initialised from kDefaults[i]; adding a switch means growing
// the table and keeping each index in step.
constexpr bool kDefaults[16] = {true, true,  false, true, false, false, true, true,
                                true, false, true,  true, false, false, true, true};

// Takes key from obj into field when it is a boolean; true when taken.
bool takeBool(const Value& obj, const char* key, bool& field, const char* logFmt) {
    // The result tells the caller whether the key was present as a boolean, which parse needs to
    // decide the client fallback for enableLwip.
    const Value* v = gamejson::boolean(obj, key);
    if (!v) return false;
    field = v->GetBool();
    HXLOG_DEBUG(logFmt, field ? 1 : 0);
    return true;
}

}  // namespace

GameFunctionSwitchVO::GameFunctionSwitchVO()
    : cn2DownloadSwitch(kDefaults[0]),
      hostMonitorSwitch(kDefaults[1]),
      speedCalculationSwitch(kDefaults[2]),
      natOpenSwitch(kDefaults[3]),
      forceUseTlsSwitch(kDefaults[4]),
      forceUseTcpSwitch(kDefaults[5]),
      fakeTcpSwitch(kDefaults[6]),
      icmpOpenSwitch(kDefaults[7]),
      tcpSessionCloseSwitch(kDefaults[8]),
      tproxySwitch(kDefaults[9]),
      proxyModeDNSSwitch(kDefaults[10]),
      enableNatPro(kDefaults[11]),
      enableNfsUdpPcap(kDefaults[12]),
      useLwipStackSwitch(kDefaults[13]),
      routeProcessLookupSwitch(kDefaults[14]),
      listenLoopbackSwitch(kDefaults[15]) {}

bool GameFunctionSwitchVO::parse(const Value& root) {
    // A top-level boolean cn2DnSwitch hides the nested cn2.server one; the nested key is read only
    // when the top-level one is absent or not boolean.
    if (const Value* top = gamejson::boolean(root, "cn2DnSwitch")) {
        cn2DownloadSwitch = top->GetBool();
        HXLOG_DEBUG("cn2DownloadSwitch:%d", cn2DownloadSwitch ? 1 : 0);
    } else {
        const Value* cn2 = gamejson::object(root, "cn2");
        const Value* server = cn2 ? gamejson::object(*cn2, "server") : nullptr;
        if (server) takeBool(*server, "cn2DnSwitch", cn2DownloadSwitch, "cn2DownloadSwitch:%d");
    }

    const Value* client = gamejson::object(root, "client");
    bool lwipFromProfile = false;
    if (const Value* profile = gamejson::gameProfile(root)) {
        takeBool(*profile, "enableHostMonitor", hostMonitorSwitch, "hostMonitorSwitch:%d");
        takeBool(*profile, "nat_open", natOpenSwitch, "natOpenSwitch:%d");
        takeBool(*profile, "forceUseTls", forceUseTlsSwitch, "forceUseTlsSwitch:%d");
        takeBool(*profile, "forceUseTcp", forceUseTcpSwitch, "forceUseTcpSwitch:%d");
        takeBool(*profile, "icmp_open", icmpOpenSwitch, "icmpOpenSwitch:%d");
        takeBool(*profile, "enableTcpClose", tcpSessionCloseSwitch, "tcpSessionCloseSwitch:%d");
        takeBool(*profile, "enableProxyModeDNS", proxyModeDNSSwitch, "proxyModeDNSSwitch:%d");
        takeBool(*profile, "enableNatPro", enableNatPro, "enableNatPro:%d");
        takeBool(*profile, "enableNfsUdpPcap", enableNfsUdpPcap, "enableNfsUdpPcap:%d");
        lwipFromProfile = takeBool(*profile, "enableLwip", useLwipStackSwitch, "useLwipStackSwitch:%d");
        takeBool(*profile, "enableRouteProcessLookup", routeProcessLookupSwitch,
                 "routeProcessLookupSwitch:%d");
        takeBool(*profile, "listenLoopback", listenLoopbackSwitch, "listenLoopbackSwitch:%d");
    }
    // The client's enableLwip counts only when the profile has no boolean enableLwip: profile
    // false with client true stays false.
    if (!lwipFromProfile && client) {
        takeBool(*client, "enableLwip", useLwipStackSwitch, "client useLwipStackSwitch:%d");
    }

    if (client) {
        takeBool(*client, "enableSpeedCounter", speedCalculationSwitch, "speedCalculationSwitch:%d");
        // enable_ftcp is an integer, and any non-zero value turns fake TCP on; 2 gives true.
        if (const Value* ftcp = gamejson::int32(*client, "enable_ftcp")) {
            fakeTcpSwitch = ftcp->GetInt() != 0;
            HXLOG_DEBUG("fakeTcpSwitch:%d", fakeTcpSwitch ? 1 : 0);
        }
        takeBool(*client, "enableTProxy", tproxySwitch, "tproxySwitch:%d");
        // These are read after the profile, so the client's force_use_tls and force_use_tcp
        // override the profile's forceUseTls and forceUseTcp.
        takeBool(*client, "force_use_tls", forceUseTlsSwitch, "forceUseTlsSwitch:%d");
        takeBool(*client, "force_use_tcp", forceUseTcpSwitch, "forceUseTcpSwitch:%d");
    }

    if (const Value* global = gamejson::array(root, "global_config")) {
        for (const auto& entry : global->GetArray()) {
            const Value* key = gamejson::string(entry, "key");
            const Value* value = gamejson::string(entry, "value");
            // Runs after enable_ftcp, so a matching global entry overrides it; when several
            // entries match, the last one decides.
            if (!key || !value || gamejson::text(*key) != "NETCORE_ENABLE_FACKTCP") continue;
            // Leading decimal integer of the text, as atoi reads it, without its overflow.
            fakeTcpSwitch = std::strtoll(value->GetString(), nullptr, 10) != 0;
        }
    }
    return true;
}

}  // namespace hxproxy

/*
 * A plain record of sixteen booleans with no setters: values come only from the constructor
 * defaults and from parse, and the getters only read them.
 */
#pragma once

// A game's on/off feature switches.

#include <rapidjson/fwd.h>

namespace hxproxy {

class GameFunctionSwitchVO {
public:
    // Sets every switch from the default table in the source file, so an object is usable before
    // parse.
    GameFunctionSwitchVO();

    // Never fails; keys that are missing or of another kind keep the value.
    bool parse(const rapidjson::Value& root);

    bool getCn2DownloadSwitch() const { return cn2DownloadSwitch; }
    bool getHostMonitorSwitch() const { return hostMonitorSwitch; }
    bool getSpeedCalculationSwitch() const { return speedCalculationSwitch; }
    bool getNatOpenSwitch() const { return natOpenSwitch; }
    bool getForceUseTlsSwitch() const { return forceUseTlsSwitch; }
    bool getForceUseTcpSwitch() const { return forceUseTcpSwitch; }
    bool getFakeTcpSwitch() const { return fakeTcpSwitch; }
    bool getIcmpOpenSwitch() const { return icmpOpenSwitch; }
    bool getTcpSessionCloseSwitch() const { return tcpSessionCloseSwitch; }
    bool getTproxySwitch() const { return tproxySwitch; }
    bool getProxyModeDNSSwitch() const { return proxyModeDNSSwitch; }
    bool getEnableNatPro() const { return enableNatPro; }
    bool getEnableNfsUdpPcap() const { return enableNfsUdpPcap; }
    bool getUseLwipStackSwitch() const { return useLwipStackSwitch; }
    bool getRouteProcessLookupSwitch() const { return routeProcessLookupSwitch; }
    bool getListenLoopbackSwitch() const { return listenLoopbackSwitch; }

private:
    bool cn2DownloadSwitch;
    bool hostMonitorSwitch;
    bool speedCalculationSwitch;
    bool natOpenSwitch;
    bool forceUseTlsSwitch;
    bool forceUseTcpSwitch;
    // Set first from the client's enable_ftcp, then from a global_config entry keyed
    // NETCORE_ENABLE_FACKTCP, which wins.
    bool fakeTcpSwitch;
    bool icmpOpenSwitch;
    bool tcpSessionCloseSwitch;
    bool tproxySwitch;
    bool proxyModeDNSSwitch;
    bool enableNatPro;
    bool enableNfsUdpPcap;
    // Comes from the profile's enableLwip, or from the client's only when the profile has none.
    bool useLwipStackSwitch;
    bool routeProcessLookupSwitch;
    bool listenLoopbackSwitch;
};

}  // namespace hxproxy

// The engine mode that components are built for, and its translation from the
// acceleration mode that the start document carries.
#pragma once

#include <cstdint>
#include <initializer_list>

// Engine modes 0 to 18; the numbers are what control sessions report back on
// connect and what the events carry, so they never change. Names say what
// each mode is created for or what it selects.
enum proxyModeType : uint32_t {
    kProxyModeTunnel = 0,    // the usual mode; also every area and added-game link
    kProxyModeVpn = 1,       // acceleration mode 2: VPN control manager, userspace stack
    kProxyModeRpc = 2,       // acceleration mode 13: RPC manager, no input
    kProxyModeNfs = 3,       // acceleration mode 6: no delegator, no input
    kProxyModeClassify = 4,  // acceleration mode 9: stack with per-packet classification
    kProxyModeUnused5 = 5,
    kProxyModeRegisterManager = 6,  // registers the game's manager with the intermediary
    kProxyModeUnused7 = 7,
    kProxyModeLocal = 8,         // data processing without delegator or input
    kProxyModeHook = 9,          // acceleration mode 7: hook control session and manager
    kProxyModeCn2 = 10,          // the cn2 link
    kProxyModeCn2Download = 11,  // the cn2 download link
    kProxyModeHaProxy = 12,      // the "hap" link
    kProxyModeMacShare = 13,     // stack in mac share mode, tun input with the share flag
    kProxyModeNfsVpn = 14,       // VPN control manager with the NFS input
    kProxyModeVpnClassify = 15,  // VPN control manager, stack with classification
    kProxyModeHotspotVpn = 16,   // acceleration mode 16: VPN control manager, LAN sharing
    kProxyModeVpnNoInput = 17,   // VPN control manager, stack, no input
    kProxyModeHotspot = 18,      // acceleration mode 17: control session, LAN sharing
};

namespace hxproxy {

proxyModeType translateAccMode(uint32_t accMode);

// Name of an acceleration mode, as the control channel's login sends it.
const char* proxyModeTypeToString(int32_t accMode);

// Engine modes whose control object is the VPN control manager.
inline bool isVpnManagerMode(uint32_t mode) {
    return mode == kProxyModeVpn || (mode >= kProxyModeNfsVpn && mode <= kProxyModeVpnNoInput);
}

inline bool isOneOf(uint32_t mode, std::initializer_list<proxyModeType> modes) {
    for (proxyModeType m : modes)
        if (m == mode) return true;
    return false;
}

}  // namespace hxproxy

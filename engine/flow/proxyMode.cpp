/*
 * Maps acceleration-mode numbers from the start document to engine modes; any unlisted number
 * becomes the tunnel mode.
 */
#include "engine/flow/proxyMode.h"

namespace hxproxy {

proxyModeType translateAccMode(uint32_t accMode) {
    switch (accMode) {
        case 2:
            return kProxyModeVpn;
        case 6:
            return kProxyModeNfs;
        case 7:
            return kProxyModeHook;
        case 9:
            return kProxyModeClassify;
        case 13:
            return kProxyModeRpc;
        case 16:
            return kProxyModeHotspotVpn;
        case 17:
            return kProxyModeHotspot;
        default:
            return kProxyModeTunnel;
    }
}

// Names only 6, 7, 8, 9 and 13; for example, 9 gives "wfp". Every other number, negative ones
// included, gives "Unknown".
const char* proxyModeTypeToString(int32_t accMode) {
    switch (accMode) {
        case 6:
            return "nfs";
        case 7:
            return "hook";
        case 8:
            return "vpn";
        case 9:
            return "wfp";
        case 13:
            return "ntkernel";
        default:
            return "Unknown";
    }
}

}  // namespace hxproxy

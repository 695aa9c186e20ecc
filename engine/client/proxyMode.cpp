/*
 * Translates acceleration modes into engine modes and names acceleration modes.
 */
#include "engine/client/proxyMode.h"

namespace hxproxy {

// Example: acceleration mode 6 becomes engine mode 3; any value not listed, 0 included, becomes 0.
proxyModeType translateAccMode(uint32_t accMode) {
    switch (accMode) {
        case 2: return proxyModeType(1);
        case 6: return proxyModeType(3);
        case 7: return proxyModeType(9);
        case 9: return proxyModeType(4);
        case 13: return proxyModeType(2);
        case 16: return proxyModeType(16);
        case 17: return proxyModeType(18);
        default: return proxyModeType(0);
    }
}

// Values without a case, such as 2, give "Unknown".
const char* proxyModeTypeToString(int32_t accMode) {
    switch (accMode) {
        case 6: return "nfs";
        case 7: return "hook";
        case 8: return "vpn";
        case 9: return "wfp";
        case 13: return "ntkernel";
        default: return "Unknown";
    }
}

}  // namespace hxproxy

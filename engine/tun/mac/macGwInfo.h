// The primary interface and default router of each IP version, as the
// settings store's global state gives them.
#pragma once

#include <string>

#include "engine/tun/ipAddr.h"

namespace hxproxy {

class MacGWInfo {
public:
    struct Variant {
        std::string iface;
        IP::Addr router;  // unspecified when there is none
    };

    MacGWInfo();

    // The interface of the IPv4 default route, else of the IPv6 one.
    const std::string& uplink() const { return ipv4.iface.empty() ? ipv6.iface : ipv4.iface; }

    Variant ipv4;
    Variant ipv6;
};

}  // namespace hxproxy

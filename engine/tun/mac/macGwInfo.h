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

    Variant ipv4;
    Variant ipv6;
};

}  // namespace hxproxy

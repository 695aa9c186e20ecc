// A route: an address and a prefix length, and the text parser of IPv6
// routes that the routing rules and the route tables share.
#pragma once

#include <string>

#include "engine/tun/exception.h"
#include "engine/tun/ipAddr.h"
#include "engine/tun/ipv6Addr.h"

namespace hxproxy::IP {

template <typename ADDR>
class RouteType {
public:
    HX_EXCEPTION(route_error);

    RouteType() = default;
    RouteType(const ADDR& a, unsigned prefixLength) : addr(a), prefix_length(prefixLength) {}

    std::string to_string() const { return addr.to_string() + '/' + std::to_string(prefix_length); }
    bool operator==(const RouteType& other) const {
        return prefix_length == other.prefix_length && addr == other.addr;
    }

    ADDR addr;
    unsigned prefix_length = 0;
};

using Route = RouteType<Addr>;
using Route6 = RouteType<IPv6::Addr>;

// "address[/length]" as an IPv6 route, length 128 when absent. Throws the
// IPv6 address error, the number error ("prefix length") or route_error for a
// length above 128.
Route6 route_from_string_prefix(const std::string& text, const std::string& title = {});

}  // namespace hxproxy::IP

/*
 * Splits at the first slash into an IPv6 address and a decimal prefix length, which is 128 when
 * there is no slash.
 */
#include "engine/tun/route.h"

#include "engine/tun/parseNumber.h"

namespace hxproxy::IP {

Route6 route_from_string_prefix(const std::string& text, const std::string& title) {
    const size_t slash = text.find('/');
    Route6 route;
    route.addr = IPv6::Addr::from_string(text.substr(0, slash), title);
    route.prefix_length = 128;
    if (slash != std::string::npos) {
        route.prefix_length = parse_number_throw(text.substr(slash + 1), "prefix length");
        // The number parser accepts values up to 2^32-1, so "::1/200" passes it and fails here.
        if (route.prefix_length > 128)
            throw Route6::route_error((title.empty() ? std::string("route") : title) +
                                      " : bad prefix length : " + text);
    }
    return route;
}

}  // namespace hxproxy::IP

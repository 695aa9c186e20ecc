/*
 * Parses route text and forwards it to an optional RouteBackend, using the table index read once
 * from the client configuration at construction. Each forward catches and logs exceptions, so a
 * malformed route or a backend error never reaches the caller.
 */
#include "engine/netconf/routeAdapter.h"

#include <exception>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/parseNumber.h"

namespace hxproxy {

RouteAdapter::RouteAdapter() : m_tableIndex(ClientConfigure::instance()->m_tableIndex) {}

RouteAdapter::RouteAdapter(std::shared_ptr<RouteBackend> backend) : RouteAdapter() {
    m_route = std::move(backend);
}

RouteAdapter::~RouteAdapter() {
    m_route.reset();
}

IP::Route RouteAdapter::parseRoute(const std::string& text) {
    // A colon can only appear in an IPv6 address, so it picks the IPv6 parser; everything else is
    // read as IPv4.
    if (text.find(':') != std::string::npos) {
        const IP::Route6 route6 = IP::route_from_string_prefix(text);
        return IP::Route(IP::Addr(route6.addr), route6.prefix_length);
    }
    const size_t slash = text.find('/');
    IP::Route route(IP::Addr::from_string(text.substr(0, slash), {}, IP::Addr::V4), 32);
    if (slash != std::string::npos) {
        route.prefix_length = parse_number_throw(text.substr(slash + 1), "prefix length");
        if (route.prefix_length > 32) throw IP::Route::route_error("route : bad prefix length : " + text);
    }
    return route;
}

void RouteAdapter::addRoute(uint8_t type, const std::string& route) {
    // This is checked before parsing, so a disabled adapter never parses or logs the text.
    if (!m_route || m_tableIndex < 0) return;
    try {
        m_route->addRoute(type, parseRoute(route), m_tableIndex);
    } catch (const std::exception& e) {
        HXLOG_ERROR("add route failed, reason:%s", e.what());
    }
}

void RouteAdapter::addBlackRoute(const std::string& address) {
    if (!m_route) {
        HXLOG_INFO("m_route is nullptr");
        return;
    }
    try {
        m_route->addBlackRoute(address);
    } catch (const std::exception& e) {
        HXLOG_ERROR("add black route failed, reason:%s", e.what());
    }
}

}  // namespace hxproxy

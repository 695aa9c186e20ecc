#include "engine/netconf/routeAdapter.h"

#include <exception>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

RouteAdapter::RouteAdapter() : m_tableIndex(ClientConfigure::instance()->m_tableIndex) {}

RouteAdapter::~RouteAdapter() {
    m_route.reset();
}

void RouteAdapter::addRoute(uint8_t type, const std::string& route) {
    if (!m_route || m_tableIndex < 0) return;
    try {
        m_route->addRoute(type, route, m_tableIndex);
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

// The one place through which the engine asks for system routes. This system
// installs no route backend, so additions do nothing and blackhole requests
// are only logged; a backend, where one is given, receives parsed routes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/tun/route.h"

namespace hxproxy {

// What a system-route implementation provides.
class RouteBackend {
public:
    virtual ~RouteBackend() = default;
    virtual void addRoute(uint8_t type, const IP::Route& route, int32_t tableIndex) = 0;
    virtual void addBlackRoute(const std::string& address) = 0;
};

class RouteAdapter {
public:
    // The table index comes from the client settings' "tableIndex".
    RouteAdapter();
    explicit RouteAdapter(std::shared_ptr<RouteBackend> backend);
    ~RouteAdapter();

    // Without a backend or with a negative table index, nothing happens.
    void addRoute(uint8_t type, const std::string& route);
    void addBlackRoute(const std::string& address);

    // "address[/length]" of either family; the length defaults to the
    // address's full width. Throws the address, number or route error.
    static IP::Route parseRoute(const std::string& text);

private:
    std::shared_ptr<RouteBackend> m_route;
    int32_t m_tableIndex = -1;
};

}  // namespace hxproxy

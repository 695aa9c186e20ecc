// The one place through which the engine asks for system routes. This system
// installs no route backend, so additions do nothing and blackhole requests
// are only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hxproxy {

// What a system-route implementation would provide.
class RouteBackend {
public:
    virtual ~RouteBackend() = default;
    virtual void addRoute(uint8_t type, const std::string& route, int32_t tableIndex) = 0;
    virtual void addBlackRoute(const std::string& address) = 0;
};

class RouteAdapter {
public:
    RouteAdapter();
    ~RouteAdapter();

    void addRoute(uint8_t type, const std::string& route);
    void addBlackRoute(const std::string& address);

private:
    std::shared_ptr<RouteBackend> m_route;
    int32_t m_tableIndex = -1;
};

}  // namespace hxproxy

// Takes a TCP flow whose host the HTTP filter intercepts away from its route
// and points it at the local HTTP-filter service. Stateless: it reads the
// filter's settings from the client configuration at every call.
#pragma once

#include <memory>
#include <string>

namespace hxproxy {

class EndPointAdapter;

class HttpFilterDiverter {
public:
    // The service runs and the host is one of the intercepted names exactly.
    bool isFilterTarget(const std::string& host) const;
    // Rewrites `destination` to the service ("local", HTTP-filter flag) and
    // gives its former address, port and tag in `origin`.
    void divert(const std::shared_ptr<EndPointAdapter>& destination,
                std::shared_ptr<EndPointAdapter>& origin) const;
};

}  // namespace hxproxy

// Source of (address, domain) pairs from the system's host table. This base
// reports nothing; a monitor that does overrides start and stop.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace hxproxy {

class HostMonitorBase {
public:
    // Address text -> domain text.
    using Callback = std::function<void(const std::map<std::string, std::string>&)>;

    virtual ~HostMonitorBase() = default;

    virtual bool start(Callback callback);
    virtual void stop();
};

}  // namespace hxproxy

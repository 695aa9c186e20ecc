// What the packet filter asks of a game's host-override object: the tunnel
// address standing in for a fixed local address, and the domain behind it.
#pragma once

#include <rapidjson/fwd.h>

#include <memory>
#include <string>

namespace hxproxy {

class DnsManager;

class DomainsModifyBase {
public:
    // Held through this base by the packet filter.
    virtual ~DomainsModifyBase() = default;

    // Empty when the address is not known (yet).
    virtual std::string getHostLocalIp(const std::string& localIp) = 0;
    virtual std::string getHostTunnelIp(const std::string& tunnelIp) = 0;
    // config: the game's configuration object, the one that holds "divert".
    virtual void initial(const std::shared_ptr<DnsManager>& dnsManager, const rapidjson::Value& config) = 0;
    virtual void stop() = 0;
};

}  // namespace hxproxy

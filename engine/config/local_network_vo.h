// Live queries of the local network; holds no data of its own.
#pragma once

#include <set>
#include <string>

namespace hxproxy {

class LocalNetworkVO {
public:
    std::string getLocalIp() const;
    std::string getDefaultGateway() const;
    // Queries without a value on this platform.
    std::string getNetworkName() const;
    std::set<std::string> getNetworkSet() const;
};

}  // namespace hxproxy

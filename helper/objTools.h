// Facts about the machine's network for the helper's front: the primary
// interface, its IPv4 address, the DNS servers, the default router and the
// connection type. Every call is synchronous and keeps no state; missing
// facts give the empty answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct ServiceEntry {
    std::string name;        // display name ("Ethernet", "Wi-Fi", else the interface name)
    std::string ninterface;  // interface type ("Ethernet", "IEEE80211", ...)
    std::string bsd;         // interface name
};

class ObjTools {
public:
    static std::vector<ServiceEntry> getNetworkServiceorder();
    static std::string getCurrentBsdName();
    static std::vector<std::string> getAllSystemDns();
    static int getNetType();
    static std::string getNetTypeString();
    static std::string getLocalIp();
    static std::string getIPAddress(bool preferIPv4);
    static std::optional<std::map<std::string, std::string>> getIPAddresses();
    static std::string getRouterGatewayIp();
    static std::optional<std::string> extractIPAddress(const std::string& text);

    // The connection type of a primary interface among the services.
    static int netTypeOf(const std::string& bsdName, const std::vector<ServiceEntry>& services);
};

}  // namespace helper

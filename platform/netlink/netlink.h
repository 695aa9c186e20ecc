// rtnetlink stand-in for the BSD routing-table dump (sysctl NET_RT_FLAGS) and
// the interface list (getifaddrs): the same answers, read from the kernel of
// the calling thread's network namespace.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hxplatform::netlink {

struct Ipv4Route {
    uint32_t table = 0;  // RT_TABLE_MAIN (254) for the main table
    uint8_t dstPrefixLength = 0;
    in_addr destination{};  // 0.0.0.0 for a default route
    bool hasGateway = false;
    in_addr gateway{};
    int outputInterface = 0;  // ifindex, 0 when none
    uint32_t priority = 0;    // metric
};

// Every IPv4 route of every table, in the kernel's dump order; false when the
// dump fails (routes then untouched).
bool dumpIpv4Routes(std::vector<Ipv4Route>& routes);

// The gateways of the main table's IPv4 default routes, in dump order: the
// routes that the BSD dump "by flags, gateway routes" reports with a
// destination 0.0.0.0 and an IPv4 gateway.
bool defaultGatewaysIpv4(std::vector<in_addr>& gateways);

// One entry of the interface list, as getifaddrs gives it: one per address.
struct InterfaceEntry {
    std::string name;
    int index = 0;
    unsigned int flags = 0;  // IFF_UP, IFF_RUNNING, IFF_BROADCAST, IFF_LOOPBACK, ...
    int family = 0;          // AF_INET or AF_INET6
    uint8_t prefixLength = 0;
    in_addr address{};  // AF_INET
    in_addr netmask{};  // AF_INET
    bool hasBroadcast = false;
    in_addr broadcast{};  // AF_INET, when hasBroadcast
    in6_addr address6{};  // AF_INET6
};

// The addresses of all interfaces, in the kernel's order (by interface index);
// false when the dump fails.
bool listInterfaces(std::vector<InterfaceEntry>& entries);

// Numeric text of an entry's address ("10.0.0.1", "fe80::1").
std::string addressText(const InterfaceEntry& entry);

}  // namespace hxplatform::netlink

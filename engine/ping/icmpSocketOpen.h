// Opens the probes' datagram ICMP sockets, tied to the uplink (or to the
// interface named); a refusal by net.ipv4.ping_group_range is logged once per
// process.
#pragma once

#include <string>

namespace proxyPing {

// The descriptor, or -1.
int openIcmpSocket(const std::string& interfaceName = {});

}  // namespace proxyPing

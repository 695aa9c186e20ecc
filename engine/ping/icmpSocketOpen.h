// Opens the probes' datagram ICMP sockets, tied to the uplink; a refusal by
// net.ipv4.ping_group_range is logged once per process.
#pragma once

namespace proxyPing {

// The descriptor, or -1.
int openIcmpSocket();

}  // namespace proxyPing

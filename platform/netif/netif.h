// The uplink interface that sockets leaving the machine are tied to. On
// macOS binding to the uplink's address keeps a socket off the utun routes;
// on Linux an address does not choose the route, so every such socket is
// bound to the uplink device (SO_BINDTODEVICE) here instead.
#pragma once

#include <string>

namespace hxplatform::netif {

// The interface of the default route saved when the tun came up; empty
// clears it. Safe from any thread.
void setUplinkInterface(const std::string& name);
std::string uplinkInterface();

// Ties a native socket to the uplink interface; does nothing and succeeds
// when none is set. Returns 0 or the errno of the failure (ENODEV for an
// interface that is gone, EPERM without the privilege).
int bindToUplink(int fd);

// Ties a native socket to the named interface (the cellular path where a
// probe asks for it). Returns 0 or the errno of the failure.
int bindToInterface(int fd, const std::string& name);

// The interface a socket is tied to, empty when none.
std::string boundInterface(int fd);

// The interface that holds the IPv4 address (text), empty when none does.
std::string interfaceOfAddress(const std::string& address);

}  // namespace hxplatform::netif

// Stand-in for sysctlbyname: the names the engine reads, from uname and /proc/sys.
#pragma once

#include <string>

namespace hxplatform::sysctl {

// "kern.osrelease" gives the kernel release; other names map to
// /proc/sys/<name with '.' as '/'>. False when the value cannot be read.
bool readString(const std::string& name, std::string& value);

// Writes a value; the macOS name "net.inet.ip.forwarding" maps to
// /proc/sys/net/ipv4/ip_forward (of the calling thread's network
// namespace). False when the value cannot be written.
bool writeString(const std::string& name, const std::string& value);

}  // namespace hxplatform::sysctl

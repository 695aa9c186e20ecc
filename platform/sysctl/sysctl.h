// Stand-in for sysctlbyname: the names the engine reads, from uname and /proc/sys.
#pragma once

#include <string>

namespace hxplatform::sysctl {

// "kern.osrelease" gives the kernel release; other names map to
// /proc/sys/<name with '.' as '/'>. False when the value cannot be read.
bool readString(const std::string& name, std::string& value);

}  // namespace hxplatform::sysctl

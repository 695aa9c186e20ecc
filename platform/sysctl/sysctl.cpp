#include "platform/sysctl/sysctl.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>

namespace hxplatform::sysctl {

bool readString(const std::string& name, std::string& value) {
    if (name == "kern.osrelease") {
        utsname u{};
        if (::uname(&u) != 0) return false;
        value = u.release;
        return true;
    }
    if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos) return false;
    std::string path = "/proc/sys/" + name;
    std::replace(path.begin() + 10, path.end(), '.', '/');
    std::ifstream in(path);
    if (!in || !std::getline(in, value)) return false;
    return true;
}

}  // namespace hxplatform::sysctl

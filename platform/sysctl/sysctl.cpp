/*
 * Maps dotted sysctl-style names to files under /proc/sys and reads or writes the first line
 * there, with the kernel release taken from uname instead. Both directions share procPath, and an
 * empty path from it means the name is refused.
 */
#include "platform/sysctl/sysctl.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>

namespace hxplatform::sysctl {

namespace {

// macOS names with a different place under /proc/sys.
std::string procPath(const std::string& name) {
    // The one name whose place under /proc/sys is not its dotted form.
    if (name == "net.inet.ip.forwarding") return "/proc/sys/net/ipv4/ip_forward";
    // Empty names and names holding ".." or '/' give an empty path, which both callers turn into
    // false, so the built path stays under /proc/sys.
    if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos)
        return {};
    std::string path = "/proc/sys/" + name;
    // Starting 10 characters in skips "/proc/sys/", so only the name's dots become slashes:
    // "net.ipv4.ip_forward" becomes "/proc/sys/net/ipv4/ip_forward".
    std::replace(path.begin() + 10, path.end(), '.', '/');
    return path;
}

}  // namespace

bool writeString(const std::string& name, const std::string& value) {
    const std::string path = procPath(name);
    if (path.empty()) return false;
    std::ofstream out(path);
    if (!out) return false;
    out << value << '\n';
    // Flushing before the check makes a write error show in the stream state that is returned.
    out.flush();
    return static_cast<bool>(out);
}

bool readString(const std::string& name, std::string& value) {
    if (name == "kern.osrelease") {
        utsname u{};
        if (::uname(&u) != 0) return false;
        value = u.release;
        return true;
    }
    const std::string path = procPath(name);
    if (path.empty()) return false;
    std::ifstream in(path);
    // Only the first line is read; an empty file makes getline fail and the call answer false.
    if (!in || !std::getline(in, value)) return false;
    return true;
}

}  // namespace hxplatform::sysctl

#include "platform/netif/netif.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace hxplatform::netif {

namespace {
std::mutex g_mutex;
std::string g_uplink;
}  // namespace

void setUplinkInterface(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_uplink = name;
}

std::string uplinkInterface() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_uplink;
}

int bindToUplink(int fd) {
    const std::string name = uplinkInterface();
    if (name.empty()) return 0;
    return bindToInterface(fd, name);
}

int bindToInterface(int fd, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return ENODEV;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) !=
        0)
        return errno;
    return 0;
}

std::string boundInterface(int fd) {
    char name[IFNAMSIZ] = {};
    socklen_t length = sizeof(name);
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return {};
    return std::string(name, strnlen(name, sizeof(name)));
}

}  // namespace hxplatform::netif

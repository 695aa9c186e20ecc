/*
 * Keeps the uplink interface name under a process-wide mutex and ties sockets to interfaces with
 * SO_BINDTODEVICE. bindToUplink reads the saved name on each call, so a later setUplinkInterface
 * affects only sockets bound afterwards.
 */
#include "platform/netif/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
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
    // The name is copied under the lock; the bind itself runs without it.
    const std::string name = uplinkInterface();
    if (name.empty()) return 0;
    return bindToInterface(fd, name);
}

int bindToInterface(int fd, const std::string& name) {
    // IFNAMSIZ includes the terminator, so names run to at most IFNAMSIZ - 1 characters; the
    // option length passes the terminator too.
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
    // strnlen bounds the read in case the buffer comes back without a terminator.
    return std::string(name, strnlen(name, sizeof(name)));
}

std::string interfaceOfAddress(const std::string& address) {
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return {};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string name;
    // Stops at the first interface holding the address; entries without an IPv4 address are
    // skipped.
    for (const ifaddrs* entry = list; entry && name.empty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (in->sin_addr.s_addr == wanted.s_addr) name = entry->ifa_name;
    }
    freeifaddrs(list);
    return name;
}

}  // namespace hxplatform::netif

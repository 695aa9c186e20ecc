/*
 * Opens a datagram echo socket and ties it to the uplink or the named interface, closing it again
 * when the tie fails.
 */
#include "engine/ping/icmpSocketOpen.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/log/nuvixLog.h"
#include "platform/icmp/icmpSocket.h"
#include "platform/netif/netif.h"

namespace proxyPing {

namespace {
std::atomic<bool> g_refusalLogged{false};
}

int openIcmpSocket(const std::string& interfaceName) {
    const int fd = hxplatform::icmp::openEchoSocket();
    if (fd < 0) {
        // errno is copied at once so the logging below cannot change it; refusals (EACCES, EPERM)
        // are logged only by the first caller to flip the flag, other errors every time.
        const int error = errno;
        if ((error == EACCES || error == EPERM) && !g_refusalLogged.exchange(true))
            HXLOG_ERROR("icmp socket refused, check net.ipv4.ping_group_range");
        else if (error != EACCES && error != EPERM)
            HXLOG_ERROR("icmp socket failed: %s", std::strerror(error));
        return -1;
    }
    if (const int error = interfaceName.empty() ? hxplatform::netif::bindToUplink(fd)
                                                : hxplatform::netif::bindToInterface(fd, interfaceName)) {
        HXLOG_ERROR("icmp socket not tied to the %s: %s",
                    interfaceName.empty() ? "uplink" : interfaceName.c_str(), std::strerror(error));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace proxyPing

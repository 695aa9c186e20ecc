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

int openIcmpSocket() {
    const int fd = hxplatform::icmp::openEchoSocket();
    if (fd < 0) {
        const int error = errno;
        if ((error == EACCES || error == EPERM) && !g_refusalLogged.exchange(true))
            HXLOG_ERROR("icmp socket refused, check net.ipv4.ping_group_range");
        else if (error != EACCES && error != EPERM)
            HXLOG_ERROR("icmp socket failed: %s", std::strerror(error));
        return -1;
    }
    if (const int error = hxplatform::netif::bindToUplink(fd)) {
        HXLOG_ERROR("icmp socket not tied to the uplink: %s", std::strerror(error));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace proxyPing

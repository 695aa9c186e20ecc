/*
 * Opens unprivileged ICMP echo datagram sockets and reads back the ident the kernel assigned at
 * bind. It also finds the ICMP message inside a received datagram, stripping an IPv4 header only
 * where kRepliesCarryIpHeader says replies carry one.
 */
#include "platform/icmp/icmpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hxplatform::icmp {

int openEchoSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -1;
    // Port 0 lets the kernel pick a free ident now rather than at the first send.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The value-initialised address is INADDR_ANY with port 0; errno is saved across close so the
    // caller still sees the bind's error.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int echoIdent(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET)
        return -1;
    return ntohs(bound.sin_port);
}

std::span<const uint8_t> stripIpv4Header(std::span<const uint8_t> datagram) {
    if (datagram.size() < 20 || (datagram[0] >> 4) != 4) return {};
    // IHL counts 32-bit words: a first byte 0x45 gives 5 * 4 = 20 bytes; below 20 or beyond the
    // datagram is malformed and yields an empty span.
    const size_t headerLength = size_t(datagram[0] & 0x0f) * 4;
    if (headerLength < 20 || headerLength > datagram.size()) return {};
    return datagram.subspan(headerLength);
}

std::span<const uint8_t> icmpMessage(std::span<const uint8_t> datagram) {
    if constexpr (kRepliesCarryIpHeader) return stripIpv4Header(datagram);
    return datagram;
}

}  // namespace hxplatform::icmp

/*
 * Converts between the engine's 28-byte BSD-layout socket address and the native sockaddr_in and
 * sockaddr_in6. Port, flow info and scope id are copied bit for bit, so network byte order is
 * kept. Only the family code is translated, between the BSD values 2 and 30 and AF_INET and
 * AF_INET6.
 */
#include "engine/common/sockaddrUnion.h"

#include <netinet/in.h>

namespace hxproxy {

bool toNativeSockaddr(const sockaddr_union& in, sockaddr_storage& out, socklen_t& length) {
    // Zeroing clears sin_zero and padding; an unknown family leaves the caller a zeroed store and
    // length 0.
    std::memset(&out, 0, sizeof(out));
    if (in.sa.sa_family == kBsdAfInet) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = in.in.sin_port;
        std::memcpy(&sin->sin_addr, in.in.sin_addr, 4);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (in.sa.sa_family == kBsdAfInet6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = in.in6.sin6_port;
        sin6->sin6_flowinfo = in.in6.sin6_flowinfo;
        std::memcpy(&sin6->sin6_addr, in.in6.sin6_addr, 16);
        sin6->sin6_scope_id = in.in6.sin6_scope_id;
        length = sizeof(sockaddr_in6);
        return true;
    }
    length = 0;
    return false;
}

bool fromNativeSockaddr(const sockaddr* in, socklen_t length, sockaddr_union& out) {
    // Zeroing first matters because operator== compares all 28 bytes. An IPv4 result needs its
    // length byte and unused tail at zero to compare equal to another holding the same address.
    std::memset(&out, 0, sizeof(out));
    if (!in) return false;
    // The length check keeps reads inside what the caller passed; a buffer too short for its
    // family is refused.
    if (in->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(in);
        out.in.sin_family = kBsdAfInet;
        out.in.sin_port = sin->sin_port;
        std::memcpy(out.in.sin_addr, &sin->sin_addr, 4);
        return true;
    }
    if (in->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(in);
        out.in6.sin6_family = kBsdAfInet6;
        out.in6.sin6_port = sin6->sin6_port;
        out.in6.sin6_flowinfo = sin6->sin6_flowinfo;
        std::memcpy(out.in6.sin6_addr, &sin6->sin6_addr, 16);
        out.in6.sin6_scope_id = sin6->sin6_scope_id;
        return true;
    }
    return false;
}

}  // namespace hxproxy

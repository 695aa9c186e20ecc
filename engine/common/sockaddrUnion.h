// The 28-byte BSD socket address that the engine stores, compares and sends
// (length byte, family 2 or 30, port in network order). Native Linux
// sockaddr structures appear only at the socket calls, through the two
// conversions below.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace hxproxy {

constexpr uint8_t kBsdAfInet = 2;
constexpr uint8_t kBsdAfInet6 = 30;

struct bsd_sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
};

struct bsd_sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;  // network byte order
    uint8_t sin_addr[4];
    uint8_t sin_zero[8];
};

struct bsd_sockaddr_in6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    uint16_t sin6_port;  // network byte order
    uint32_t sin6_flowinfo;
    uint8_t sin6_addr[16];
    uint32_t sin6_scope_id;
};

union sockaddr_union {
    bsd_sockaddr sa;
    bsd_sockaddr_in in;
    bsd_sockaddr_in6 in6;
    uint8_t bytes[28];
};

static_assert(sizeof(bsd_sockaddr_in) == 16);
static_assert(sizeof(bsd_sockaddr_in6) == 28);
static_assert(sizeof(sockaddr_union) == 28);

inline bool operator==(const sockaddr_union& a, const sockaddr_union& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

// BSD layout -> native sockaddr_in / sockaddr_in6; false for another family.
bool toNativeSockaddr(const sockaddr_union& in, sockaddr_storage& out, socklen_t& length);
// Native AF_INET / AF_INET6 address -> BSD layout (length byte left 0);
// false for another family or a short length.
bool fromNativeSockaddr(const sockaddr* in, socklen_t length, sockaddr_union& out);

}  // namespace hxproxy

// utun devices on Linux: a TUN interface named utunN (IFF_TUN, IFF_NO_PI),
// presented with the 4-byte address-family prefix that every utun packet
// carries (2 for IPv4, 30 for IPv6, big-endian), so the engine's packet I/O
// sees the same bytes on both platforms.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hxplatform::tun {

constexpr size_t kPrefixSize = 4;
constexpr uint32_t kFamilyIPv4 = 2;
constexpr uint32_t kFamilyIPv6 = 30;

enum class OpenFailure {
    none,
    device,  // /dev/net/tun could not be opened
    taken,   // the unit is in use or cannot be created; try the next
    name,    // the interface name could not be read back
};

// Opens utun<unit> in the calling thread's network namespace, non-blocking
// and close-on-exec. Answers the descriptor and the kernel's interface name,
// or -1 with `failure` and `err` (an errno) set.
int openUnit(unsigned unit, std::string& ifname, OpenFailure& failure, int& err);

// The prefix family of an IP packet by its version nibble: 2, 30, or 0.
uint32_t familyOf(const uint8_t* packet, size_t size);

// A packet of `packetSize` bytes was read to buf + kPrefixSize: puts its
// prefix into the first 4 bytes and answers the prefixed size.
size_t addPrefix(uint8_t* buf, size_t packetSize);

// Writes one prefixed packet to the device without its prefix. Answers the
// number of bytes consumed (prefix included) or -1 with errno set; a packet
// shorter than the prefix or with a family other than 2 or 30 is EINVAL.
ssize_t writePrefixed(int fd, const uint8_t* buf, size_t size);

}  // namespace hxplatform::tun

// Internet checksums of IPv4 packets: the header checksum and the TCP, UDP and
// ICMP checksums (with the IPv4 pseudo-header where the protocol has one),
// recomputed whole after a rewrite, or adjusted for one changed field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxproxy {

// One's-complement sum of `length` bytes, folded to 16 bits and inverted:
// the value a checksum field holds. `initial` carries a partial sum (a
// pseudo-header) in host order.
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t initial = 0);

// Recomputes, in place, the IPv4 header checksum and the checksum of an
// unfragmented TCP, UDP or ICMP packet. False, with the packet untouched,
// when it is not a whole IPv4 packet within `length` (version, header
// length, total length) or its transport header does not fit. Fragments get
// the header checksum only. A UDP checksum that was 0 (none) stays 0.
bool updateIpv4Checksums(uint8_t* packet, size_t length);

// RFC 1624 update of a checksum field (network order) after a 16-bit word of
// the covered data changed from `before` to `after` (host order).
uint16_t adjustChecksum(uint16_t checksum, uint16_t before, uint16_t after);
// The same for a 32-bit field (an address), both halves at once.
uint16_t adjustChecksum32(uint16_t checksum, uint32_t before, uint32_t after);

// The Internet checksum over `first` followed by `second`, as the VPN mode's
// NAT computes it: 16-bit words summed in memory order, an odd last byte of
// `first` ignored, an odd last byte of `second` padded with zero. The result
// is stored into the header as it is (no byte swap).
uint16_t GetChecksum(const uint8_t* first, uint16_t firstLength, const uint8_t* second,
                     uint16_t secondLength);

}  // namespace hxproxy

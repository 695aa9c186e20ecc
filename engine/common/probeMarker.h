// Payload of the engine's own ICMP echo probes, right after the ICMP header:
// the pinger writes it and the tun input knows its own probes by it.
#pragma once

#include <array>
#include <cstdint>

namespace hxproxy {

inline constexpr std::array<uint8_t, 10> kIcmpProbeMarker = {'h', 'x', '-', 'p', 'r', 'o', 'b', 'e', '!', '!'};

}  // namespace hxproxy

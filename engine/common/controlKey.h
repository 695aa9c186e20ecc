// Default AES-128 key and IV of the relays' control cipher: the hop control
// frame and the VPN-mode login field share the key. They are settings
// (`[relay] control_key`, `[relay] hop_control_iv`); these defaults are what
// the relay nodes use unless told otherwise. Never logged.
#pragma once

#include <array>
#include <cstdint>

namespace hxproxy {

using ControlKey = std::array<uint8_t, 16>;

inline constexpr ControlKey kDefaultControlKey = {0x5a, 0x3c, 0x91, 0x0e, 0xd7, 0x42, 0xb8, 0x6f,
                                                  0x13, 0xa4, 0x2d, 0xe9, 0x70, 0x8b, 0xc6, 0x35};
inline constexpr ControlKey kDefaultHopControlIv = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                                    0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// First half of the VPN login cipher's IV text, `[vpn] auth_iv_constant`;
// the VPN servers know the same value.
inline constexpr uint32_t kDefaultVpnAuthIvConstant = 0x6d1f3ac5;

// Mixed into the check field of the P2P heartbeat, `[p2p] check_constant`;
// the rendezvous server knows the same value.
inline constexpr uint32_t kDefaultP2pCheckConstant = 0x5a3c96e1;

}  // namespace hxproxy

// Default AES-128 key and IV of the relays' control cipher: the hop control
// frame and the VPN-mode login field share the key. They are settings
// (`[relay] control_key`, `[relay] hop_control_iv`); these defaults are what
// the relay nodes use unless told otherwise. Never logged.
#pragma once

#include <array>
#include <cstdint>

namespace hxproxy {

using ControlKey = std::array<uint8_t, 16>;

inline constexpr ControlKey kDefaultControlKey = {0x7e, 0x4b, 0xd0, 0xc8, 0x3f, 0x1a, 0x62, 0xf5,
                                                  0xe9, 0x0d, 0x2c, 0x7b, 0xa4, 0x81, 0x3f, 0x6e};
inline constexpr ControlKey kDefaultHopControlIv = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                                    0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// First half of the VPN login cipher's IV text, `[vpn] auth_iv_constant`;
// the VPN servers know the same value.
inline constexpr uint32_t kDefaultVpnAuthIvConstant = 0x6d1f3ac5;

// Mixed into the check field of the P2P heartbeat, `[p2p] check_constant`;
// the rendezvous server knows the same value.
inline constexpr uint32_t kDefaultP2pCheckConstant = 0x5a3c96e1;

}  // namespace hxproxy

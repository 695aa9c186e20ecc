// The 4-byte constant sent in front of the login's Configure-Request and
// reconnect request. Relays route a new connection by its first bytes, so the
// first byte stays clear of the other protocols' leading bytes (00, 05, AE,
// BC); the engine and our reference relay both take it from here.
#pragma once

#include <array>
#include <cstdint>

namespace hxproxy {

inline constexpr std::array<uint8_t, 4> kLoginProtocolConstant = {0x48, 0x58, 0x4C, 0x31};

static_assert(kLoginProtocolConstant[0] != 0x00 && kLoginProtocolConstant[0] != 0x05 &&
                  kLoginProtocolConstant[0] != 0xAE && kLoginProtocolConstant[0] != 0xBC,
              "the login constant must not start like another relay protocol");

}  // namespace hxproxy

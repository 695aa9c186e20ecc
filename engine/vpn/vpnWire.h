// The VPN server's datagram format, shared by the client and the reference
// server: package types and sizes, control and push types, little-endian
// field access, and the keys both sides must agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/common/controlKey.h"

namespace hxproxy::vpnwire {

// Byte 0 of every package.
inline constexpr uint8_t kControlPackage = 1;
inline constexpr uint8_t kDataPackage = 2;
inline constexpr uint8_t kUnknownPackage = 3;

inline constexpr size_t kControlHeaderSize = 16;
inline constexpr size_t kDataHeaderSize = 24;
// Where each header keeps its check word.
inline constexpr size_t kControlCheckOffset = 10;
inline constexpr size_t kDataCheckOffset = 14;

// Control types (control header byte 8).
inline constexpr uint8_t kLoginRequest = 1;
inline constexpr uint8_t kAuthResult = 3;
inline constexpr uint8_t kPushMessage = 4;
inline constexpr uint8_t kLogoutRequest = 8;
inline constexpr uint8_t kLogoutAck = 10;

// Push types ("push-type" of a push message).
inline constexpr int kPushKeepAliveServer = 0;
inline constexpr int kPushSetMtu = 1;
inline constexpr int kPushLogout = 2;
inline constexpr int kPushForceOffline = 3;
inline constexpr int kPushKeepAlive = 4;
inline constexpr int kPushKeepAliveReply = 5;
inline constexpr int kPushUserReport = 6;
inline constexpr int kPushUnreadable = 7;

// Fragment byte: bit 0 marks a piece, bits 1..7 its offset in these units.
inline constexpr size_t kFragmentUnit = 60;
// The largest IPv4 packet two pieces can carry at the 1200-byte threshold.
inline constexpr size_t kMaxSplitPacket = 2376;
inline constexpr uint32_t kDefaultThreshold = 1200;

inline constexpr uint32_t kDefaultAuthIvConstant = kDefaultVpnAuthIvConstant;

// What both ends derive check words and the login cipher from.
struct VpnKeys {
    ControlKey controlKey = kDefaultControlKey;
    uint32_t authIvConstant = kDefaultAuthIvConstant;
};

inline uint16_t loadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t loadLe64(const uint8_t* p) {
    return uint64_t(loadLe32(p)) | uint64_t(loadLe32(p + 4)) << 32;
}
inline void storeLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void storeLe64(uint8_t* p, uint64_t v) {
    storeLe32(p, static_cast<uint32_t>(v));
    storeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace hxproxy::vpnwire

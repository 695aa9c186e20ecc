#pragma once

#include <cstdint>

// The endpoint types and the DNS port the RPC flows are routed by, shared by
// the library's source files (one definition when a unity batch joins them).
namespace hxproxy::rpctag {

inline constexpr char kBlockTag[] = "block";
inline constexpr char kLocalTag[] = "local";
inline constexpr char kTunnelTag[] = "tunnel";
inline constexpr uint16_t kDnsPort = 53;

}  // namespace hxproxy::rpctag

#pragma once

#include <cstdint>

#include "engine/flow/endPointAdapter.h"

// Protocols and ports the stack's flow handling splits on, shared by the
// LwipManager's source files (one definition when a unity batch joins them).
namespace hxproxy::lwipflow {

inline constexpr uint8_t kIcmp = EndPointAdapter::kProtocolIcmp;
inline constexpr uint8_t kTcp = EndPointAdapter::kProtocolTcp;
inline constexpr uint8_t kUdp = EndPointAdapter::kProtocolUdp;
inline constexpr uint16_t kDnsPort = 53;
inline constexpr uint16_t kDnsOverTlsPort = 853;

}  // namespace hxproxy::lwipflow

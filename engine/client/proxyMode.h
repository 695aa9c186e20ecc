// The engine mode that components are built for, and its translation from the
// acceleration mode that the start document carries.
#pragma once

#include <cstdint>

// Only the values 0 to 18 have a meaning; they have no names of their own.
enum proxyModeType : uint32_t {};

namespace hxproxy {

proxyModeType translateAccMode(uint32_t accMode);

// Name of an acceleration mode, as the control channel's login sends it.
const char* proxyModeTypeToString(int32_t accMode);

}  // namespace hxproxy

// The control key a relay node or VPN server holds unless told otherwise:
// the login field of the VPN mode and the hop control frame are encrypted
// under it. Written here from the key's hexadecimal text, not taken from the
// engine, so that an engine default that differs fails against these peers.
#pragma once

#include "engine/common/controlKey.h"

namespace hxpeers {

// 7e4bd0c83f1a62f5e90d2c7ba4813f6e
inline constexpr hxproxy::ControlKey kNodeControlKey = {0x7e, 0x4b, 0xd0, 0xc8, 0x3f, 0x1a, 0x62, 0xf5,
                                                        0xe9, 0x0d, 0x2c, 0x7b, 0xa4, 0x81, 0x3f, 0x6e};

}  // namespace hxpeers

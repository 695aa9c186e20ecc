// The kinds of tun message a component posts to the run's intermediary. The
// one table every poster and the intermediary share: a poster spelling its
// own number would be re-routed silently by a renumbering here.
#pragma once

#include <cstdint>

namespace hxproxy {

enum class TunMessageType : uint32_t {
    kTunUp = 0,              // the input's device is up; its addresses as JSON
    kPacketToDevice = 1,     // one IP packet to write to the device
    kPacketFromDevice = 2,   // one IP packet read from the device
    kInputError = 3,         // the input failed; code and message as JSON
    kPacketToControl = 5,    // one IP packet for the game's control sessions
    kRpcInputUp = 6,         // the RPC input listens
    kRpcInputError = 9,      // the RPC input could not start
    kMobileLinkOff = 10,     // the optimal link is Wi-Fi
    kMobileLinkOn = 11,      // the optimal link is cellular
    kHookInputUp = 14,       // the hook input listens
    kNetworkChanged = 15,    // the machine's network changed
    kTextCommand = 16,       // a divert option as JSON text
};

}  // namespace hxproxy

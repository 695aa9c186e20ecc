// Status numbers that cross the message channel: the acceleration status as
// the application sees it, and the engine's status events by number.
#pragma once

#include <cstdint>

namespace helper {

enum AccStatus : int64_t {
    kAccConnected = 1,
    kAccIdle = 2,
    kAccConnecting = 3,
    kAccStoppedByUser = 4,
};

// What HXVPNAdapter::statusOf gives an engine event name.
enum EngineStatus : int64_t {
    kEngineIdle = 0,
    kEngineConnecting = 1,
    kEngineAuthing = 2,
    kEngineConfigVpn = 3,
    kEngineConnected = 4,
    kEnginePause = 5,
    kEngineResume = 6,
    kEngineLogout = 7,
    kEngineNetworkCorrupt = 8,
    kEngineForceOffline = 9,  // this and every later number is a failure that ends the run
    kEngineStopped = 10,
    kEngineConnectFailed = 11,
    kEngineAuthFailed = 12,
    kEngineConfigVpnFailed = 13,
    kEngineConnectingTimeout = 14,
    kEngineAuthingTimeout = 15,
    kEngineConfigVpnTimeout = 16,
    kEngineConnectedTimeout = 17,
    kEngineLogoutTimeout = 18,
    kEngineUnrecognisedState = 19,
    kEngineDisconnected = 20,
    kEngineProxyFailed = 21,
    kEngineUnknownEvent = 22,  // a name outside the table: the status stays
};

}  // namespace helper

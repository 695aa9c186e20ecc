// The Wi-Fi path's probe: a plain TCP connection every second over the
// default route.
#pragma once

#include "engine/ping/networkDetectionBase.h"

namespace hxproxy {

class WifiNetworkDetection : public NetworkDetectionBase {
public:
    using NetworkDetectionBase::NetworkDetectionBase;

    void start(const std::string& address, uint16_t port, const std::string& extra) override {
        startCycle(address, port, extra, proxyPing::PING_TYPE_TCP);
    }
};

}  // namespace hxproxy

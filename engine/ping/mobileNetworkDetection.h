// The cellular path's probe: a TCP connection every second on a socket tied
// to the cellular interface.
#pragma once

#include "engine/ping/networkDetectionBase.h"

namespace hxproxy {

class MobileNetworkDetection : public NetworkDetectionBase {
public:
    using NetworkDetectionBase::NetworkDetectionBase;

    void start(const std::string& address, uint16_t port, const std::string& extra) override {
        startCycle(address, port, extra, proxyPing::PING_TYPE_TCP_CELLULAR);
    }
};

}  // namespace hxproxy

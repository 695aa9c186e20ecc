// Delay to the exit node through the tunnel (multi-link games): ICMP echoes
// to the exit node's in-tunnel address 10.10.10.1, the whole round trip over
// the entry node and back. Raises no event.
#pragma once

#include "engine/delay/tunnelIcmpDetector.h"

namespace hxproxy {

class ExitDelayDetector : public TunnelIcmpDetector {
public:
    static constexpr const char* kExitAddress = "10.10.10.1";

    explicit ExitDelayDetector(std::shared_ptr<EndPointAdapter> destination)
        : TunnelIcmpDetector(std::move(destination)) {}

    void stop() override { halt(); }
    void setCallback(Callback) override {}
    std::string getTarget() override { return kExitAddress; }
    std::string getResult() override;
};

}  // namespace hxproxy

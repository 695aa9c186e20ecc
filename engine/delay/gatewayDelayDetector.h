// Delay to the default IPv4 gateway, with an ICMP pinger. Raises no event:
// an unreachable gateway shows only in its document.
#pragma once

#include "engine/delay/pingerDelayDetector.h"

namespace hxproxy {

class GatewayDelayDetector : public PingerDelayDetector {
public:
    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override { startPinger(false); }
    void stop() override { stopPinger(false); }
    void setCallback(Callback) override {}
    std::string getTarget() override { return m_gatewayIp; }
    std::string getResult() override;

private:
    std::string m_gatewayIp;
};

}  // namespace hxproxy

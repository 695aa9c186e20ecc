// Delay to one host of the manager's host list, with an ICMP pinger. It has
// no document of its own: the manager reads only its target and summary.
#pragma once

#include "engine/delay/pingerDelayDetector.h"

namespace hxproxy {

class HostDelayDetector : public PingerDelayDetector {
public:
    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override { startPinger(true); }
    void stop() override;
    std::string getResult() override { return {}; }
};

}  // namespace hxproxy

// Delay to one configured public server: always an ICMP echo to its
// address, whatever port and protocol the configuration names.
#pragma once

#include "engine/delay/pingerDelayDetector.h"

namespace hxproxy {

class PublicDelayDetector : public PingerDelayDetector {
public:
    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override { startPinger(true); }
    void stop() override;
    std::string getResult() override;
};

}  // namespace hxproxy

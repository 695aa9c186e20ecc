// Delay to an area's detection point measured directly, with an ICMP
// pinger; reported under the area "local".
#pragma once

#include "engine/delay/pingerDelayDetector.h"

namespace hxproxy {

class DetectionPointPing : public PingerDelayDetector {
public:
    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override { startPinger(true); }
    void stop() override;
    std::string getResult() override;

    void setIndex(uint32_t index) { m_index = index; }

private:
    uint32_t m_index = 0;
};

}  // namespace hxproxy

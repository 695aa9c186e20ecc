// Delay to a game server (or the address standing in for it) measured
// directly, with an ICMP pinger; reported under the area "local".
#pragma once

#include "engine/delay/pingerDelayDetector.h"

namespace hxproxy {

class DirectGameServerPing : public PingerDelayDetector {
public:
    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override { startPinger(true); }
    void stop() override;
    std::string getResult() override;

    void setIndex(uint32_t index) { m_index = index; }
    void setNum(uint32_t num) { m_num = num; }
    void setGameServerIp(const std::string& ip) { m_gameServerIp = ip; }
    void setProcessName(const std::string& name) { m_processName = name; }
    void setProtocol(uint8_t protocol) { m_protocol = protocol; }

private:
    std::string m_gameServerIp;
    std::string m_processName;
    uint8_t m_protocol = 0;
    uint32_t m_index = 0;
    uint32_t m_num = 0;
};

}  // namespace hxproxy

#pragma once

// The Delta Force packet rule and close rule: which first payloads mark a
// game server's flow, and when the game counts as closed (an idle interval
// over every attached session's traffic, or a close packet).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>
#include <boost/regex.hpp>

#include "engine/common/buffer.h"
#include "engine/config/game/LOL/area_packet_rule.h"

namespace hxproxy {

class EndPointAdapter;

class DeltaForceRuleVO {
public:
    bool parse(const rapidjson::Value& value);
    // The "gameClose" object; false when its close pattern does not compile.
    bool parseCloseInfo(const rapidjson::Value& value);

    bool isRuleMatch(const BufferPtr& payload, const std::shared_ptr<EndPointAdapter>& endpoint) const;
    // `payload` is a received packet, empty for an idle check.
    bool isGameClose(const BufferPtr& payload) const;
    // More than the interval passed since the last traffic of any flow.
    bool isIdle() const;
    void updateCloseInfo(uint64_t now) { m_tickTockCounts.store(now); }
    uint64_t getLastTraffic() const { return m_tickTockCounts.load(); }

    uint16_t getPktLen() const { return m_pktLen; }
    uint8_t getProto() const { return m_proto; }
    uint16_t getClosePktLen() const { return m_closePktLen; }
    uint32_t getInterval() const { return m_interval; }

private:
    uint16_t m_pktLen = 0;
    uint8_t m_proto = 0;
    std::vector<AreaPacketRule::PortRange> m_portRanges;
    boost::regex m_pktMatchRule;
    uint16_t m_closePktLen = 0;
    boost::regex m_closePktMatchRule;
    uint32_t m_interval = 0;
    std::atomic<uint64_t> m_tickTockCounts{0};
};

}  // namespace hxproxy

#pragma once

// A Valorant packet rule: the detect-packet rule (type 0) or the game-packet
// rule (type 1). Like the LOL rule, but a payload must also contain the
// rule's packet pattern, and an unrecognised one is answered with nothing.

#include <cstdint>
#include <memory>
#include <string>

#include <rapidjson/fwd.h>
#include <boost/regex.hpp>

#include "engine/common/buffer.h"
#include "engine/config/game/LOL/area_packet_rule.h"

namespace hxproxy {

class EndPointAdapter;

class ValorantRuleVO {
public:
    static constexpr uint32_t kDetectPacket = 0;
    static constexpr uint32_t kGamePacket = 1;

    ValorantRuleVO() : m_core(false) {}

    // The "valorantDetection" object: reads "gamePacket" for type 1,
    // "detectPacket" otherwise.
    bool parse(const rapidjson::Value& value, uint32_t type);
    // The area, or an empty text.
    std::string isRuleMatch(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint);
    std::string getRuleMatchResult() const { return m_core.getRuleMatchResult(); }

    uint32_t getType() const { return m_type; }
    const AreaPacketRule& core() const { return m_core; }

private:
    uint32_t m_type = 0;
    AreaPacketRule m_core;
    boost::regex m_pktMatchRule;
    // Read for the configuration's sake; signatures are always the fixed slice.
    boost::regex m_areaMatchFailedRule;
};

}  // namespace hxproxy

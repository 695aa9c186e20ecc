#pragma once

// The League of Legends packet rule: names the game area of a flow's payload
// (re-tagging the flow with it), or marks the payload unrecognised and keeps
// it as a record for the detector's report.

#include <memory>
#include <string>

#include <rapidjson/fwd.h>

#include "engine/common/buffer.h"
#include "engine/config/game/LOL/area_packet_rule.h"

namespace hxproxy {

class EndPointAdapter;

class LOLRuleVO {
public:
    static constexpr const char* kMatchFailed = "LOL_MATCH_FAILED";

    LOLRuleVO() : m_core(true) {}

    // The "LOLDetection" object; false without an "areaMatchRule" object or
    // with a pattern that does not compile.
    bool parse(const rapidjson::Value& value);
    // Empty when the rule does not apply, an area name when a pattern
    // matched, kMatchFailed otherwise.
    std::string isRuleMatch(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint);
    std::string getRuleMatchResult() const { return m_core.getRuleMatchResult(); }

    const AreaPacketRule& core() const { return m_core; }

private:
    AreaPacketRule m_core;
};

}  // namespace hxproxy

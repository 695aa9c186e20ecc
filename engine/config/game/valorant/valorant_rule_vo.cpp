/*
 * Builds one rule from the named member of the detection section and matches payloads by their hex
 * text. The shared area core screens the endpoint and payload, the packet pattern must then be
 * found, and finally the core names the area or records the failure.
 */
#include "engine/config/game/valorant/valorant_rule_vo.h"

#include <exception>

#include <rapidjson/document.h>

#include "engine/common/packetText.h"
#include "engine/config/game/game_json.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool ValorantRuleVO::parse(const rapidjson::Value& value, uint32_t type) {
    if (!value.IsObject()) return false;
    m_type = type;
    static const rapidjson::Value kNoKeys(rapidjson::kObjectType);
    const rapidjson::Value* member =
        gamejson::member(value, type == kGamePacket ? "gamePacket" : "detectPacket");
    // A member of another kind is read as one without keys.
    const rapidjson::Value& rule = member && member->IsObject() ? *member : kNoKeys;
    // An invalid pattern throws from the regex constructor, and any exception from the core's
    // parsing is caught the same way; both make parse return false.
    try {
        m_core.parseConditions(rule);
        const rapidjson::Value* packet = gamejson::string(rule, "pktMatchRule");
        if (!packet) {
            HXLOG_ERROR("pktMatch not exist, type:%d", static_cast<int>(m_type));
            return false;
        }
        m_pktMatchRule.assign(packet->GetString(), packet->GetString() + packet->GetStringLength());
        const rapidjson::Value* failed = gamejson::string(rule, "pktAreaMatchFailedRule");
        if (failed) {
            m_areaMatchFailedRule.assign(failed->GetString(),
                                         failed->GetString() + failed->GetStringLength());
        } else {
            // Without "pktAreaMatchFailedRule", this pattern skips ten characters and captures the
            // next five.
            m_areaMatchFailedRule.assign(".{10}(.{5})");
        }
        if (!m_core.parseAreas(rule)) {
            HXLOG_ERROR("areaMatchRule not exist, type:%d", static_cast<int>(m_type));
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        HXLOG_ERROR("parseValue failed:%s, type:%d", error.what(), static_cast<int>(m_type));
        return false;
    }
}

// Empty for a null payload or endpoint, a payload the core does not admit, or one without the
// packet pattern. Only a payload that has the pattern but no known area is recorded as a failure.
std::string ValorantRuleVO::isRuleMatch(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint) {
    if (!payload || !endpoint) return {};
    if (!m_core.admits(payload, *endpoint)) return {};
    const std::string text = hexText(payload);
    if (!regexFound(text, m_pktMatchRule)) return {};
    if (auto area = m_core.findArea(text, *endpoint)) return *area;
    m_core.recordFailure(text, endpoint);
    return {};
}

}  // namespace hxproxy

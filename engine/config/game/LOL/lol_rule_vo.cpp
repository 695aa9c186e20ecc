/*
 * Wraps an AreaPacketRule with logging on, turns a regular-expression exception during parsing
 * into a false result, and combines the rule's steps into one answer per payload.
 */
#include "engine/config/game/LOL/lol_rule_vo.h"

#include <exception>

#include <rapidjson/document.h>

#include "engine/common/packetText.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool LOLRuleVO::parse(const rapidjson::Value& value) {
    if (!value.IsObject()) return false;
    try {
        m_core.parseConditions(value);
        if (!m_core.parseAreas(value)) {
            HXLOG_ERROR("areaMatchRule not exist");
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        HXLOG_ERROR("parseValue failed:%s", error.what());
        return false;
    }
}

std::string LOLRuleVO::isRuleMatch(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint) {
    if (!payload || !endpoint) return {};
    if (!m_core.admits(payload, *endpoint)) return {};
    // The payload is turned into text once, and that text serves both the area search and the
    // failure record.
    const std::string text = hexText(payload);
    if (auto area = m_core.findArea(text, *endpoint)) return *area;
    m_core.recordFailure(text, endpoint);
    return kMatchFailed;
}

}  // namespace hxproxy

/*
 * Implements the Delta Force rule's parsing and checks. parse fills the first-payload filter and
 * then the optional "gameClose" section. isRuleMatch applies that filter to a new flow.
 * isGameClose first tests idleness against the last traffic tick stored by updateCloseInfo, then
 * tries the close packet. A zero length, a zero protocol or an empty port list acts as a wildcard.
 */
#include "engine/config/game/delta_force/delta_force_rule_vo.h"

#include <exception>

#include <rapidjson/document.h>

#include "engine/common/packetText.h"
#include "engine/common/tickTock.h"
#include "engine/config/game/game_json.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool DeltaForceRuleVO::parse(const rapidjson::Value& value) {
    // Exceptions thrown by the packetrule helpers, or by compiling a pattern (boost::regex_error
    // derives from std::exception), all end in false here.
    try {
        m_proto = packetrule::protocolOf(value);
        m_portRanges = packetrule::portRangesOf(value);
        m_pktLen = packetrule::lengthOf(value, "pktLen");
        const rapidjson::Value* packet = gamejson::string(value, "pktMatchRule");
        if (!packet) {
            HXLOG_DEBUG("DeltaForceRuleVO pktMatch not exist");
            return false;
        }
        m_pktMatchRule.assign(packet->GetString(), packet->GetString() + packet->GetStringLength());
        // Its result is not checked, so a failing close section still leaves parse true, with
        // whichever close fields were set before the failure.
        parseCloseInfo(value);
        return true;
    } catch (const std::exception& error) {
        HXLOG_ERROR("DeltaForceRuleVO parseValue failed:%s", error.what());
        return false;
    }
}

bool DeltaForceRuleVO::parseCloseInfo(const rapidjson::Value& value) {
    const rapidjson::Value* close = gamejson::object(value, "gameClose");
    // Without the section the close fields stay zero and empty, so isGameClose never reports a
    // close.
    if (!close) return true;
    try {
        if (const rapidjson::Value* interval = gamejson::uint32(*close, "interval")) {
            m_interval = interval->GetUint();
            HXLOG_DEBUG("DeltaForceRuleVO gameClose interval:%u", m_interval);
        }
        if (const rapidjson::Value* rule = gamejson::string(*close, "closePktMatchRule")) {
            m_closePktMatchRule.assign(rule->GetString(), rule->GetString() + rule->GetStringLength());
            HXLOG_DEBUG("DeltaForceRuleVO gameClose closePktMatchRule:%s", rule->GetString());
        }
        if (gamejson::uint32(*close, "closePktLen")) {
            m_closePktLen = packetrule::lengthOf(*close, "closePktLen");
            HXLOG_DEBUG("DeltaForceRuleVO gameClose closePktLen:%u", static_cast<unsigned>(m_closePktLen));
        }
        return true;
    } catch (const std::exception& error) {
        HXLOG_ERROR("DeltaForceRuleVO parseCloseValue failed:%s", error.what());
        return false;
    }
}

bool DeltaForceRuleVO::isRuleMatch(const BufferPtr& payload,
                                   const std::shared_ptr<EndPointAdapter>& endpoint) const {
    if (!payload || !endpoint) return false;
    if (m_proto != 0 && m_proto != endpoint->getProtocol()) return false;
    // Only an exact size passes: with pktLen 40, a 41-byte first payload is rejected before the
    // pattern runs.
    if (m_pktLen != 0 && m_pktLen != payload->size()) return false;
    if (!m_portRanges.empty() && !packetrule::portAdmitted(m_portRanges, endpoint->getPort())) return false;
    return regexFound(hexText(payload), m_pktMatchRule);
}

bool DeltaForceRuleVO::isIdle() const {
    // The tick difference is unsigned. With interval 30 and last traffic at 100, the game is idle
    // from tick 131, not at 130. An interval of 0 turns the idle close off.
    return m_interval != 0 && tickTockCounts.load() - m_tickTockCounts.load() > m_interval;
}

bool DeltaForceRuleVO::isGameClose(const BufferPtr& payload) const {
    if (isIdle()) {
        HXLOG_DEBUG("DeltaForceRuleVO isGameClose, tickTockCounts:%llu",
                    static_cast<unsigned long long>(tickTockCounts.load()));
        HXLOG_DEBUG("DeltaForceRuleVO isGameClose, m_tickTockCounts:%llu",
                    static_cast<unsigned long long>(m_tickTockCounts.load()));
        HXLOG_DEBUG("DeltaForceRuleVO isGameClose, m_interval:%u", m_interval);
        return true;
    }
    // A zero close length turns close packets off entirely, whatever the pattern says.
    if (!payload || m_closePktLen == 0 || payload->size() != m_closePktLen) return false;
    // An unset close rule is an empty expression: no hit.
    if (m_closePktMatchRule.empty()) return false;
    return regexFound(hexText(payload), m_closePktMatchRule);
}

}  // namespace hxproxy

/*
 * Finds the NETCORE_VPN_DETECTOR entry in the global_config array and parses that entry's string
 * value as a second JSON text.
 */
#include "engine/config/vpn_detector_vo.h"

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool VpnDetectorVO::parse(const rapidjson::Value& doc) {
    // Clearing first means a failed or empty parse leaves zeros, not values from an earlier
    // document.
    reset();
    const rapidjson::Value* list = json::array(doc, "global_config");
    if (!list) {
        HXLOG_DEBUG("vpn detector no global_config");
        return false;
    }
    for (auto it = list->Begin(); it != list->End(); ++it) {
        if (!it->IsObject() || !json::stringEquals(json::member(*it, "key"), "NETCORE_VPN_DETECTOR"))
            continue;
        std::string value;
        if (!json::getString(*it, "value", value)) return false;
        // The first matching entry decides the result; later duplicates are never looked at.
        return parseInnerConfig(value);
    }
    return false;
}

bool VpnDetectorVO::parseInnerConfig(const std::string& text) {
    rapidjson::Document doc;
    if (!json::parseRaw(doc, text)) {
        HXLOG_ERROR("vpn detector parseInnerConfig HasParseError");
        return false;
    }
    // A missing noTrafficTime keeps 0 after parse's reset, and the text still counts as parsed.
    if (json::getInt(doc, "noTrafficTime", m_noTrafficTime)) {
        HXLOG_DEBUG("vpn detector noTrafficTime %d", m_noTrafficTime);
    }
    return true;
}

void VpnDetectorVO::reset() {
    m_counter = 0;
    m_noTrafficTime = 0;
    m_stringList.clear();
}

}  // namespace hxproxy

/*
 * Reads the peer-to-peer tunnel settings from customProfile.hxproxy_game_config.p2pTunnel.
 * checkParse only confirms that the required keys exist with the right JSON kinds. parse then
 * checks the port range and port values and, only when all pass, stores them along with the
 * optional counts and flags. dynamicParse later overwrites the switch, server address and server
 * port from a smaller document, then calls the update callback.
 */
#include "engine/config/p2p_tunnel_vo.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

const rapidjson::Value* p2pSection(const rapidjson::Value& doc) {
    const rapidjson::Value* gameConfig =
        json::object(json::member(doc, "customProfile"), "hxproxy_game_config");
    return json::object(gameConfig, "p2pTunnel");
}

// Accepts any value that fits in 16 bits, 0 included.
bool isPort(int32_t value) {
    return value >= 0 && value <= 0xFFFF;
}

// One side of "a-b": a decimal integer after optional blanks and sign,
// reading up to the first non-digit.
bool readRangeSide(const std::string& text, int32_t& out) {
    // strtoll skips leading blanks and stops at the first non-digit, so " 3000" reads 3000 and
    // "30x" reads 30. An empty side, or one that overflows long long or int32, fails.
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) return false;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

// Only presence and type checks happen here; ranges are left to parse.
bool P2pTunnelVO::checkParse(const rapidjson::Value& doc) {
    if (!doc.IsObject()) return false;
    const rapidjson::Value* section = p2pSection(doc);
    if (!section) {
        HXLOG_DEBUG("P2pTunnelVO::parse missing p2pTunnel config");
        return false;
    }
    const rapidjson::Value* ip = json::member(section, "p2pServerIp");
    if (!ip || !ip->IsString()) {
        HXLOG_ERROR("P2pTunnelVO::parse missing p2pServerIp");
        return false;
    }
    const rapidjson::Value* serverPort = json::array(section, "p2pServerPort");
    // Only the first element of the port array must be an integer; later elements are never read.
    if (!serverPort || serverPort->Empty() || !(*serverPort)[0].IsInt()) {
        HXLOG_ERROR("P2pTunnelVO::parse missing p2pServerPort");
        return false;
    }
    const rapidjson::Value* listenPorts = json::array(section, "psListenPortList");
    if (!listenPorts || listenPorts->Empty()) {
        HXLOG_ERROR("P2pTunnelVO::parse missing PsListenPortList");
        return false;
    }
    int32_t broadcastPort = 0;
    if (!json::getInt(section, "broadcastListenPort", broadcastPort)) {
        HXLOG_ERROR("P2pTunnelVO::parse missing broadcastListenPort");
        return false;
    }
    const rapidjson::Value* range = json::member(section, "psPortalP2pPortRange");
    if (!range || !range->IsString()) {
        HXLOG_ERROR("P2pTunnelVO::parse missing PsPortalP2pPortRange");
        return false;
    }
    return true;
}

bool P2pTunnelVO::parse(const rapidjson::Value& doc) {
    if (!checkParse(doc)) return false;
    const rapidjson::Value& section = *p2pSection(doc);

    // The range is split at the first dash: "3000-4000" gives 3000 and 4000, while "-5-10" splits
    // before the sign, leaves an empty left side and is rejected.
    const std::string range = json::str(section["psPortalP2pPortRange"]);
    const size_t dash = range.find('-');
    int32_t low = 0, high = 0;
    if (dash == std::string::npos || !readRangeSide(range.substr(0, dash), low) ||
        !readRangeSide(range.substr(dash + 1), high) || !isPort(low) || !isPort(high)) {
        HXLOG_ERROR("P2pTunnelVO::parse invalid PsPortalP2pPortRange:%s", range.c_str());
        return false;
    }
    // checkParse already confirmed these are present and integral, so they are read directly.
    const int32_t serverPort = section["p2pServerPort"][0].GetInt();
    const int32_t broadcastPort = section["broadcastListenPort"].GetInt();
    if (!isPort(serverPort) || !isPort(broadcastPort)) {
        HXLOG_WARN("P2pTunnelVO::parse port out of range, p2pServerPort:%d, broadcastListenPort:%d",
                   serverPort, broadcastPort);
        return false;
    }
    // Nothing is assigned before this point, so a false return leaves the previous settings
    // intact.
    m_psPortalP2pPortStart = static_cast<uint16_t>(low);
    m_psPortalP2pPortEnd = static_cast<uint16_t>(high);
    m_p2pServerIp = json::str(section["p2pServerIp"]);
    m_p2pServerPort = static_cast<uint16_t>(serverPort);
    m_broadcastListenPort = static_cast<uint16_t>(broadcastPort);
    m_psListenPortList.clear();
    const rapidjson::Value& listenPorts = section["psListenPortList"];
    // Non-integer entries are skipped silently and out-of-range ones with a warning, so the list
    // may end up empty even though checkParse required a non-empty array.
    for (auto it = listenPorts.Begin(); it != listenPorts.End(); ++it) {
        if (!it->IsInt()) continue;
        if (!isPort(it->GetInt())) {
            HXLOG_WARN("P2pTunnelVO::parse psListenPort out of range:%d", it->GetInt());
            continue;
        }
        m_psListenPortList.push_back(static_cast<uint16_t>(it->GetInt()));
    }

    int32_t times = 0;
    // A missing or non-positive count becomes 1.
    m_sendTimes = json::getInt(section, "sendTimes", times) && times > 0 ? times : 1;
    m_sendTimesToPsPortal = json::getInt(section, "sendTimesToPsPortal", times) && times > 0 ? times : 1;
    // Only keepSeq is reset to true before being read; the flags below get no such reset.
    m_keepSeq = true;
    json::getBool(section, "keepSeq", m_keepSeq);
    json::getBool(section, "isPsPortalSide", m_isPsPortalSide);
    json::getBool(section, "turnOn", m_turnOn);
    json::getBool(section, "useKcp", m_useKcp);
    json::getBool(section, "noP2pHole", m_noP2pHole);

    HXLOG_DEBUG(
        "P2pTunnelVO::parse m_turnOn:%d, p2pServerIp:%s, p2pServerPort:%d, broadcastListenPort:%d, "
        "psListenPortList "
        "size:%d, psPortalP2pPortRange:%d-%d, sendTx:%d, keepSeq:%d, m_useKcp:%d, m_noP2pHole:%d",
        m_turnOn ? 1 : 0, m_p2pServerIp.c_str(), m_p2pServerPort, m_broadcastListenPort,
        static_cast<int>(m_psListenPortList.size()), m_psPortalP2pPortStart, m_psPortalP2pPortEnd,
        m_sendTimes, m_keepSeq ? 1 : 0, m_useKcp ? 1 : 0, m_noP2pHole ? 1 : 0);
    return true;
}

// Reads a top-level "p2pTunnel" object, not the profile path that parse uses. Only turnOn,
// p2pServerIp and the first p2pServerPort are updated, and an out-of-range port keeps the old
// value.
void P2pTunnelVO::dynamicParse(const std::string& text) {
    HXLOG_DEBUG("P2pTunnelVO::dynamicParse jsonStr:%s", text.c_str());
    rapidjson::Document doc;
    if (!json::parse(doc, text) || !doc.IsObject()) {
        HXLOG_ERROR("P2pTunnelVO::dynamicParse parse json failed");
        return;
    }
    const rapidjson::Value* section = json::object(doc, "p2pTunnel");
    if (!section) {
        HXLOG_ERROR("P2pTunnelVO::dynamicParse missing p2pTunnel");
        return;
    }
    if (json::getBool(section, "turnOn", m_turnOn)) {
        HXLOG_DEBUG("P2pTunnelVO::dynamicParse turnOn:%d", m_turnOn ? 1 : 0);
    }
    if (json::getString(section, "p2pServerIp", m_p2pServerIp)) {
        HXLOG_DEBUG("P2pTunnelVO::dynamicParse p2pServerIp:%s", m_p2pServerIp.c_str());
    }
    const rapidjson::Value* ports = json::array(section, "p2pServerPort");
    if (ports && !ports->Empty() && (*ports)[0].IsInt()) {
        const int32_t port = (*ports)[0].GetInt();
        if (isPort(port)) {
            m_p2pServerPort = static_cast<uint16_t>(port);
            HXLOG_DEBUG("P2pTunnelVO::dynamicParse p2pServerPort:%d", m_p2pServerPort);
        } else {
            HXLOG_WARN("P2pTunnelVO::dynamicParse p2pServerPort out of range:%d", port);
        }
    }
    // The callback runs even when no field changed; a missing callback or a false return is only
    // logged.
    if (!m_onDynamicUpdate || !m_onDynamicUpdate()) {
        HXLOG_ERROR("P2pTunnelVO::dynamicParse m_p2pTunnelManagerWeak is expired");
    }
}

}  // namespace hxproxy

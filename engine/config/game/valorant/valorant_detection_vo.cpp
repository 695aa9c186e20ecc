/*
 * Holds the two Valorant packet rules a game's profile defines and answers, for each payload,
 * which area a detect packet or a game packet belongs to. parse fills the rules, the main area,
 * the single-area flag and the DNAT server table. isAreaData stores each area's latest detect
 * packet, and setAreaDelayInfo collects delays for each area. isGameData uses both to tag a game
 * flow with the divert type of least delay, start the Riot detection with the stored probe and
 * upload a report. Every member except the game id is read and written under m_mutex.
 */
#include "engine/config/game/valorant/valorant_detection_vo.h"

#include <algorithm>

#include <rapidjson/document.h>

#include "engine/common/bufferManager.h"
#include "engine/common/packetText.h"
#include "engine/config/game/LOL/riotDetectionReport.h"
#include "engine/config/game/profile_section.h"
#include "engine/config/game/valorant/valorant_rule_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/flow/riotGameDetection.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

ValorantDetectionVO::ValorantDetectionVO(uint32_t gameId) : m_gameId(gameId) {}

ValorantDetectionVO::~ValorantDetectionVO() = default;

// Returns false when the "valorantDetection" section or either rule fails to parse. The detect
// rule is stored before the game rule is parsed, so a failed game rule leaves the detect rule
// installed and every later setting at its previous value.
bool ValorantDetectionVO::parse(const rapidjson::Value& root) {
    const rapidjson::Value* section =
        gamejson::profileSection(root, "valorantDetection", "valorantDetection not exist");
    if (!section) return false;
    auto detectRule = std::make_shared<ValorantRuleVO>();
    if (!detectRule->parse(*section, ValorantRuleVO::kDetectPacket)) {
        HXLOG_ERROR("parse detectRule failed");
        return false;
    }
    auto gameRule = std::make_shared<ValorantRuleVO>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules[ValorantRuleVO::kDetectPacket] = detectRule;
    }
    if (!gameRule->parse(*section, ValorantRuleVO::kGamePacket)) {
        HXLOG_ERROR("parse gameRule failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules[ValorantRuleVO::kGamePacket] = gameRule;
        if (const rapidjson::Value* v = gamejson::boolean(*section, "enableGameDetection")) {
            m_enableGameDetection = v->GetBool();
        }
        // The main area must be read before the DNAT table, because the top-level "multiLink"
        // entry is filed under it.
        readMainArea(root);
        if (const rapidjson::Value* v = gamejson::boolean(*section, "enableDnat")) {
            m_enableDnat = v->GetBool();
            if (m_enableDnat) parseAreaMinGameDelayServer(root);
        }
        // Single-area mode holds only while the profile has neither "areaServerAddress" nor
        // "multiAreaLinks"; in it, isAreaData and isGameData drop packets of any other area.
        m_singleArea =
            !gamejson::member(root, "areaServerAddress") && !gamejson::member(root, "multiAreaLinks");
    }
    if (RiotGameDetection* riot = RiotGameDetection::current()) riot->enableRiotGameDetection();
    return true;
}

// A top-level "gl_game_area" string wins; otherwise customProfile.hxproxy_config.game_area is
// used; with neither, the previous area stays.
void ValorantDetectionVO::readMainArea(const rapidjson::Value& root) {
    if (const rapidjson::Value* area = gamejson::string(root, "gl_game_area")) {
        m_gameArea.assign(area->GetString(), area->GetStringLength());
        return;
    }
    const rapidjson::Value* profile = gamejson::object(root, "customProfile");
    const rapidjson::Value* config = profile ? gamejson::object(*profile, "hxproxy_config") : nullptr;
    if (const rapidjson::Value* area = config ? gamejson::string(*config, "game_area") : nullptr) {
        m_gameArea.assign(area->GetString(), area->GetStringLength());
    }
}

// The first link that carries a "min_delay_game_server" string supplies the answer; the result is
// empty when none does.
std::string ValorantDetectionVO::getMinDelayGameServer(const rapidjson::Value& links) {
    for (const auto& link : links.GetArray()) {
        if (const rapidjson::Value* server = gamejson::string(link, "min_delay_game_server")) {
            return std::string(server->GetString(), server->GetStringLength());
        }
    }
    return {};
}

// Fills the area-to-server table. emplace never overwrites, so the main area's entry from the
// top-level "multiLink" wins over a later "multiAreaLinks" element of the same name, and among
// duplicates in the list the first wins. List elements without "multiLink" or "area" are skipped,
// but an element whose links name no server still maps its area to an empty text.
void ValorantDetectionVO::parseAreaMinGameDelayServer(const rapidjson::Value& root) {
    if (const rapidjson::Value* links = gamejson::array(root, "multiLink")) {
        const std::string server = getMinDelayGameServer(*links);
        if (!m_gameArea.empty() && !server.empty()) {
            m_areaMinGameServers.emplace(m_gameArea, server);
            HXLOG_DEBUG("parseAreaMinGameDelayServer, area:%s, minDelayGameServer:%s", m_gameArea.c_str(),
                        server.c_str());
        } else {
            HXLOG_ERROR("parseAreaMinGameDelayServer, area is empty");
        }
    }
    const rapidjson::Value* areas = gamejson::array(root, "multiAreaLinks");
    if (!areas) return;
    for (const auto& element : areas->GetArray()) {
        const rapidjson::Value* links = gamejson::array(element, "multiLink");
        const rapidjson::Value* area = gamejson::string(element, "area");
        if (!links || !area) continue;
        const std::string name(area->GetString(), area->GetStringLength());
        const std::string server = getMinDelayGameServer(*links);
        m_areaMinGameServers.emplace(name, server);
        HXLOG_DEBUG("parseAreaMinGameDelayServer, area:%s, minDelayGameServer:%s", name.c_str(),
                    server.c_str());
    }
}

// Returns empty when the payload is null, no detect rule is installed, the rule finds no area, or
// single-area mode sees another area.
std::string ValorantDetectionVO::isAreaData(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto rule = m_rules.find(ValorantRuleVO::kDetectPacket);
    if (!payload || rule == m_rules.end()) return {};
    std::string area = rule->second->isRuleMatch(payload, endpoint);
    if (m_singleArea && area != m_gameArea) {
        HXLOG_DEBUG("not target area, divertType:%s, mainArea:%s", area.c_str(), m_gameArea.c_str());
        return {};
    }
    // The probe is copied into a fresh buffer so it outlives the caller's buffer. Each area keeps
    // only its latest detect packet, which isGameData later hands to the Riot detection.
    if (m_enableGameDetection && !area.empty()) {
        BufferPtr copy = newBuffer(static_cast<uint32_t>(payload->size()));
        copy->write(payload->c_data(), payload->size());
        m_detectPackets[area] = DetectPacket{endpoint, copy};
    }
    return area;
}

// The game rule finds the true area, then the delay list that setAreaDelayInfo recorded for it
// picks the divert type; with no list yet the flow gets an empty tag. The lock is released before
// the detection start and the upload because getRuleMatchResult takes m_mutex itself.
std::string ValorantDetectionVO::isGameData(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint) {
    if (!payload) return {};
    std::string area;
    std::string current;
    uint32_t best = 0;
    DetectPacket probe;
    bool detect = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto rule = m_rules.find(ValorantRuleVO::kGamePacket);
        if (rule == m_rules.end()) return {};
        area = rule->second->isRuleMatch(payload, endpoint);
        if (area.empty()) return {};
        if (m_singleArea && area != m_gameArea) {
            HXLOG_DEBUG("not target area, divertType:%s, mainArea:%s", area.c_str(), m_gameArea.c_str());
            return {};
        }
        auto entries = m_delayInfo.find(area);
        if (entries == m_delayInfo.end()) return {};
        // A best of 0 means nothing is chosen yet, so the scan keeps the smallest delay: entries
        // {A,30},{B,20},{C,25} leave best at 20 and m_currentArea at B. m_currentArea is one field
        // shared by all areas and is overwritten on each match.
        for (const DelayEntry& entry : entries->second) {
            if (best == 0 || entry.delay < best) {
                m_currentArea = entry.divertType;
                best = entry.delay;
            }
        }
        current = m_currentArea;
        endpoint->setEndPointType(current);
        detect = m_enableGameDetection;
        if (auto stored = m_detectPackets.find(area); stored != m_detectPackets.end()) probe = stored->second;
    }
    // The detection is looked up with the enabled flag copied under the lock, and it is started
    // only when a detect packet was stored for this same area.
    if (RiotGameDetection* riot = riotDetectionFor(detect, area)) {
        if (probe.endpoint) {
            HXLOG_INFO("start valorant game detection: %s", area.c_str());
            riot->startValorantDetection(area, probe.endpoint, endpoint, probe.payload, kDetectionWaitMs);
        }
    }
    upload(getRuleMatchResult(best, area, current));
    HXLOG_DEBUG("game area:%s, delay:%d, buffer:%s", area.c_str(), static_cast<int>(best),
                hexText(payload).c_str());
    return current;
}

// Gives only the game rule's answer: no single-area filter, no delay lookup and no tagging of the
// endpoint.
std::string ValorantDetectionVO::getGameTrueType(BufferPtr payload,
                                                 std::shared_ptr<EndPointAdapter> endpoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto rule = m_rules.find(ValorantRuleVO::kGamePacket);
    if (rule == m_rules.end()) return {};
    return rule->second->isRuleMatch(std::move(payload), std::move(endpoint));
}

// Records the delay of a divert type under its true area. An empty divert type with a non-empty
// true type is ignored. The first report for a pair stores its delay and returns without
// uploading. A later report leaves the stored value unchanged and is uploaded only when the divert
// type is the current area, carrying the smaller of the two delays: stored 40 and new 25 report
// 25.
void ValorantDetectionVO::setAreaDelayInfo(const std::string& divertType, const std::string& trueType,
                                           uint32_t delay) {
    uint32_t smaller = 0;
    std::string current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (divertType.empty() && !trueType.empty()) return;
        auto found = m_delayInfo.find(trueType);
        if (found == m_delayInfo.end()) {
            m_delayInfo[trueType].push_back({divertType, delay});
            return;
        }
        auto& entries = found->second;
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const DelayEntry& e) { return e.divertType == divertType; });
        if (entry == entries.end()) {
            entries.push_back({divertType, delay});
            return;
        }
        if (divertType != m_currentArea) return;
        smaller = std::min(entry->delay, delay);
        current = m_currentArea;
    }
    const std::string text = getRuleMatchResult(smaller, trueType, current);
    HXLOG_DEBUG("update delay info, trueType:%s, divertType:%s, delay:%s", trueType.c_str(),
                divertType.c_str(), text.c_str());
    upload(text);
}

bool ValorantDetectionVO::isTargetArea(const std::string& area) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_singleArea || area == m_gameArea;
}

// Empty when DNAT is off or the area has no table entry.
std::string ValorantDetectionVO::getAreaMinGameDelayServer(const std::string& area) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_enableDnat) return {};
    auto found = m_areaMinGameServers.find(area);
    return found == m_areaMinGameServers.end() ? std::string() : found->second;
}

// Each rule contributes its match records, or "[]" when that rule is missing. This takes m_mutex,
// so it must not be called with the lock held. m_gameId is read outside the lock because only the
// constructor sets it.
std::string ValorantDetectionVO::getRuleMatchResult(uint32_t delay, const std::string& trueType,
                                                    const std::string& divertType) {
    std::string gameRecords = "[]";
    std::string detectRecords = "[]";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto rule = m_rules.find(ValorantRuleVO::kGamePacket); rule != m_rules.end()) {
            gameRecords = rule->second->getRuleMatchResult();
        }
        if (auto rule = m_rules.find(ValorantRuleVO::kDetectPacket); rule != m_rules.end()) {
            detectRecords = rule->second->getRuleMatchResult();
        }
    }
    return riotDetectionReport({{"gamePacket", gameRecords}, {"detectPacket", detectRecords}}, m_gameId,
                               trueType, divertType, static_cast<int32_t>(delay));
}

// Takes no lock; every caller here has released m_mutex first.
void ValorantDetectionVO::upload(const std::string& text) const {
    EventUpLoad::instance()->uploadMessage(0, "VALORANT_DETECTION_INFO", text);
}

std::string ValorantDetectionVO::getMainArea() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gameArea;
}

bool ValorantDetectionVO::isSingleArea() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_singleArea;
}

bool ValorantDetectionVO::isGameDetectionEnabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enableGameDetection;
}

// Null for a type with no installed rule, including before parse.
std::shared_ptr<ValorantRuleVO> ValorantDetectionVO::getRule(int32_t type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_rules.find(type);
    return found == m_rules.end() ? nullptr : found->second;
}

}  // namespace hxproxy

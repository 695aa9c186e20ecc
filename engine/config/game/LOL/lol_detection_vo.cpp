/*
 * Reads the LOLDetection section into a LOLRuleVO and uses it to name the area of each flow
 * payload. Each newly seen area goes to the Riot game measurement, whose callback feeds the
 * measured delays back through setAreaDelayInfo. Delays are kept per game area as a list of path
 * and delay, and a report is uploaded once enough paths are known. The rule, the delay table, the
 * current area and both flags share m_mutex; starting a measurement, building the report and
 * uploading all happen after the lock is released.
 */
#include "engine/config/game/LOL/lol_detection_vo.h"

#include <algorithm>

#include <rapidjson/document.h>

#include "engine/config/game/LOL/lol_rule_vo.h"
#include "engine/config/game/LOL/riotDetectionReport.h"
#include "engine/config/game/profile_section.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/flow/riotGameDetection.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

LOLDetectionVO::LOLDetectionVO(uint32_t gameId) : m_gameId(gameId) {}

LOLDetectionVO::~LOLDetectionVO() = default;

bool LOLDetectionVO::parse(const rapidjson::Value& root) {
    const rapidjson::Value* section =
        gamejson::profileSection(root, "LOLDetection", "LOLDetection not exist");
    if (!section) return false;
    auto rule = std::make_shared<LOLRuleVO>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rule = rule;
    }
    if (!rule->parse(*section)) {
        HXLOG_ERROR("parse detectRule failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const rapidjson::Value* v = gamejson::boolean(*section, "enableGameDetection")) {
            m_enableGameDetection = v->GetBool();
        }
        if (const rapidjson::Value* v = gamejson::boolean(*section, "enableGameLocal")) {
            m_enableGameLocal = v->GetBool();
            // enableGameLocal is read after enableGameDetection, so a false enableGameLocal turns
            // detection off whatever the other key says.
            if (!m_enableGameLocal) m_enableGameDetection = false;
        }
    }
    if (RiotGameDetection* riot = RiotGameDetection::current()) riot->enableRiotGameDetection();
    return true;
}

std::string LOLDetectionVO::isGameData(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint) {
    if (!payload) return {};
    std::string area;
    bool detect = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The rule is used under the lock because a later parse can replace m_rule.
        if (!m_rule) return {};
        area = m_rule->isRuleMatch(payload, endpoint);
        detect = m_enableGameDetection;
    }
    if (area.empty()) return {};
    // An unrecognised payload keeps the tag the endpoint already carries instead of getting an
    // empty answer.
    if (area == LOLRuleVO::kMatchFailed) return endpoint->getEndPointType();
    // riotDetectionFor yields null when detection is off or the measurement is already on this
    // area, so each new area starts one measurement of kProbeCount probes.
    if (RiotGameDetection* riot = riotDetectionFor(detect, area)) {
        HXLOG_INFO("start lol game detection: %s", area.c_str());
        // The measurement may complete after the game's configuration (and
        // this detector) is gone.
        std::weak_ptr<LOLDetectionVO> weak = weak_from_this();
        riot->startLolDetection(
            area, endpoint, payload, kProbeCount,
            [weak](const std::string& divertType, const std::string& trueType, int delay) {
                if (auto self = weak.lock()) {
                    self->setAreaDelayInfo(divertType, trueType, static_cast<uint32_t>(delay));
                }
            });
    }
    return area;
}

void LOLDetectionVO::setAreaDelayInfo(const std::string& divertType, const std::string& trueType,
                                      uint32_t delayValue) {
    // The cast back to signed turns the callback's all-ones value into -1, the lost-measurement
    // value tested below.
    const int32_t delay = static_cast<int32_t>(delayValue);
    int32_t reported = 0;
    std::string reportedType;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_delayInfo.find(trueType);
        if (found == m_delayInfo.end()) {
            m_delayInfo[trueType].push_back({divertType, delay});
            // The first delay for an area is reported at once only when the local path is off;
            // with it on, the detector waits for a second path.
            if (m_enableGameLocal) return;
            reported = delay;
            reportedType = divertType;
        } else {
            std::vector<DelayEntry>& entries = found->second;
            auto entry = std::find_if(entries.begin(), entries.end(),
                                      [&](const DelayEntry& e) { return e.divertType == divertType; });
            if (entry != entries.end()) {
                // A kept delay changes only when it was lost or the new value is a smaller
                // positive one: 40 then 25 keeps 25, and 40 then -1 keeps 40.
                if (entry->delay == -1 || (delay > 0 && delay < entry->delay)) entry->delay = delay;
            } else {
                entries.push_back({divertType, delay});
            }
            // With the local path on, nothing is reported until the area has exactly two paths.
            if (entries.size() != 2 && m_enableGameLocal) return;
            int32_t min = -1;
            for (const DelayEntry& e : entries) {
                // Traced: with entries local 30 and eu 20, local is taken first with 30 (min is -1
                // and 30 > 0), then eu with 20 (20 < 30), so 20 is reported for eu. When every
                // delay is -1, min stays -1 and m_currentArea keeps its old value.
                if ((e.delay != -1 && e.delay < min) || (min == -1 && e.delay > 0)) {
                    m_currentArea = e.divertType;
                    min = e.delay;
                }
            }
            reported = min;
            reportedType = m_currentArea;
        }
    }
    report(reported, trueType, reportedType, divertType);
}

void LOLDetectionVO::report(int32_t delay, const std::string& trueType, const std::string& divertType,
                            const std::string& divertArgument) {
    // The delay passes through uint32_t and back to int32_t in getRuleMatchResult, so -1 reaches
    // the report unchanged.
    const std::string text = getRuleMatchResult(static_cast<uint32_t>(delay), trueType, divertType);
    HXLOG_DEBUG("update delay info, trueType:%s, divertType:%s, delay:%s", trueType.c_str(),
                divertArgument.c_str(), text.c_str());
    EventUpLoad::instance()->uploadMessage(0, "LOL_DETECTION_INFO", text);
}

std::string LOLDetectionVO::getRuleMatchResult(uint32_t delay, const std::string& trueType,
                                               const std::string& divertType) {
    std::string records;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without a rule, the report carries an empty array as its gamePacket records.
        records = m_rule ? m_rule->getRuleMatchResult() : std::string("[]");
    }
    return riotDetectionReport({{"gamePacket", records}}, m_gameId, trueType, divertType,
                               static_cast<int32_t>(delay));
}

std::string LOLDetectionVO::getGameArea(const std::string& trueType) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_delayInfo.find(trueType);
    if (found == m_delayInfo.end() || found->second.empty()) return {};
    std::string result;
    int32_t best = 0;
    for (const DelayEntry& e : found->second) {
        // best starts at 0, meaning none yet, and any smaller value, -1 included, replaces it;
        // with local 30 and eu 20, both the result and m_currentArea become eu.
        if (best == 0 || e.delay < best) {
            best = e.delay;
            result = e.divertType;
            m_currentArea = e.divertType;
        }
    }
    return result;
}

bool LOLDetectionVO::isGameDetectionEnabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enableGameDetection;
}

bool LOLDetectionVO::isGameLocalEnabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enableGameLocal;
}

std::shared_ptr<LOLRuleVO> LOLDetectionVO::getRule() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rule;
}

}  // namespace hxproxy

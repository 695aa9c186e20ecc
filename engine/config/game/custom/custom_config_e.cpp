/*
 * Builds a game's custom configuration from one JSON root by running five readers in a fixed
 * order: tunnel mode, Hearthstone detection, session settings, function switches, then KCP. Each
 * reader tests every lookup before using it, so a missing section leaves its record null and the
 * parse carries on. The session and switch records are created before their own parse runs, and
 * the KCP record is created whenever a game profile exists. The getters hand out shared pointers,
 * so a record a caller already holds outlives clean and the destructor.
 */
#include "engine/config/game/custom/custom_config_e.h"

#include <set>

#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/hearth_stone_detection_manager_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/custom/tunnel_mode_vo.h"
#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

using rapidjson::Value;

CustomConfigE::CustomConfigE() = default;

CustomConfigE::~CustomConfigE() {
    m_kcpVO.reset();
    m_gameFunctionSwitchVO.reset();
    m_gameSessionConfigVO.reset();
    m_hearthStoneDetectionManagerVo.reset();
    m_tunnelModeVO.reset();
}

void CustomConfigE::parse(const Value& root) {
    parseTunnelMode(root);
    parseHearthStoneDetection(root);

    // Built unconditionally, so getGameSessionConfigVO is non-null after any parse; its own parse
    // also creates the rate limiter.
    m_gameSessionConfigVO = std::make_shared<GameSessionConfigVO>();
    m_gameSessionConfigVO->parse(root);
    m_gameFunctionSwitchVO = std::make_shared<GameFunctionSwitchVO>();
    m_gameFunctionSwitchVO->parse(root);

    parseKcp(root);
}

bool CustomConfigE::clean() {
    m_tunnelModeVO.reset();
    m_hearthStoneDetectionManagerVo.reset();
    // The limiter may also be held by others through getRateLimiterManager, so it is reset before
    // the record is dropped; dropping the pointer alone would not reach those holders.
    if (m_gameSessionConfigVO) m_gameSessionConfigVO->clean();
    m_gameSessionConfigVO.reset();
    m_gameFunctionSwitchVO.reset();
    m_kcpVO.reset();
    return true;
}

// The tunnel record is created only when the profile holds enableUdpTunnel as true; if the key is
// absent, non-boolean or false, the pointer stays as it was.
void CustomConfigE::parseTunnelMode(const Value& root) {
    const Value* profile = gamejson::gameProfile(root);
    if (!profile) return;
    const Value* enable = gamejson::boolean(*profile, "enableUdpTunnel");
    if (!enable || !enable->GetBool()) return;

    const Value* count = gamejson::uint32(*profile, "tunnelCount");
    // A missing tunnelCount falls back to 2: a profile of just {"enableUdpTunnel":true} yields
    // count 2 with both KCP flags false.
    const uint32_t tunnelCount = count ? count->GetUint() : 2;
    const Value* off = gamejson::boolean(*profile, "turnOffKcpTunnel");
    const Value* force = gamejson::boolean(*profile, "turnOnKcpTunnelForce");
    const bool turnOff = off && off->GetBool();
    const bool turnOnForce = force && force->GetBool();

    m_tunnelModeVO = std::make_shared<TunnelModeVO>(turnOff, turnOnForce, tunnelCount);
    HXLOG_DEBUG("enableUdpTunnel, count:%d isTurnOffKcpTunnel:%d, isTurnOnKcpTunnelForce", tunnelCount,
                turnOff ? 1 : 0);
}

void CustomConfigE::parseHearthStoneDetection(const Value& root) {
    const Value* profile = gamejson::gameProfile(root);
    const Value* section = profile ? gamejson::object(*profile, "hearthStoneDetection") : nullptr;
    const Value* value = section ? gamejson::object(*section, "value") : nullptr;
    if (!value) return;

    // The path profile → hearthStoneDetection → value must exist, both rules must be strings and
    // destPorts must be an array; each failed check returns before any record is built.
    const Value* startRule = gamejson::string(*value, "gameStartMatchRule");
    if (!startRule) return;
    HXLOG_DEBUG("gameStartMatchRule:%s", startRule->GetString());
    const Value* gameRule = gamejson::string(*value, "isGameMatchRule");
    if (!gameRule) return;
    HXLOG_DEBUG("isGameMatchRule:%s", gameRule->GetString());
    const Value* destPorts = gamejson::array(*value, "destPorts");
    if (!destPorts) return;

    std::set<uint16_t> ports;
    for (const auto& v : destPorts->GetArray()) {
        // Entries that are not unsigned integers are skipped, and the set drops duplicates and
        // sorts: [443, "x", 443, 80] gives {80, 443}.
        if (!v.IsUint()) continue;
        ports.insert(static_cast<uint16_t>(v.GetUint()));
        HXLOG_DEBUG("hearth stone destPorts:%d", v.GetUint());
    }
    // With no usable port no record is made, so a manager, when present, watches at least one
    // port.
    if (ports.empty()) return;
    m_hearthStoneDetectionManagerVo = std::make_shared<HearthStoneDetectionManagerVo>(
        gamejson::text(*startRule), gamejson::text(*gameRule), ports);
}

void CustomConfigE::parseKcp(const Value& root) {
    const Value* profile = gamejson::gameProfile(root);
    if (!profile) return;

    bool enableKcp = false;
    bool enableKcpFully = false;
    int32_t aliveDeadline = 30;
    uint8_t fixedDup = 0;
    KcpVO::Rulers rulers;

    if (const Value* v = gamejson::boolean(*profile, "enableKcp")) {
        enableKcp = v->GetBool();
        HXLOG_DEBUG("enableKcp:%d", enableKcp ? 1 : 0);
    }
    if (const Value* v = gamejson::boolean(*profile, "enableKcpFully")) {
        enableKcpFully = v->GetBool();
        // Full KCP implies KCP whatever enableKcp says: {"enableKcp":false,"enableKcpFully":true}
        // ends with both true.
        if (enableKcpFully) enableKcp = true;
        HXLOG_DEBUG("enableKcpFully:%d", enableKcpFully ? 1 : 0);
    }
    if (const Value* v = gamejson::int32(*profile, "kcpAliveDeadline")) {
        aliveDeadline = v->GetInt();
        HXLOG_DEBUG("kcpAliveDeadline:%d", aliveDeadline);
    }
    if (const Value* dupRulers = gamejson::object(*profile, "kcpDupRulers")) {
        const Value* fixed = gamejson::uint32(*dupRulers, "fixedDup");
        // A non-zero fixedDup wins and the rulers list is not read at all; a fixedDup of 0, or
        // none, falls through to the rulers.
        if (fixed && fixed->GetUint() != 0) {
            fixedDup = static_cast<uint8_t>(fixed->GetUint());
        } else if (const Value* list = gamejson::array(*dupRulers, "rulers")) {
            for (const auto& r : list->GetArray()) {
                const Value* variance = gamejson::member(r, "delayVariance");
                const Value* lost = gamejson::member(r, "lostRate");
                const Value* dup = gamejson::uint32(r, "dup");
                // An entry is kept only when delayVariance and lostRate are numbers and dup is
                // present; kept entries stay in list order, which is the order KcpVO tries them.
                if (!variance || !lost || !dup || !variance->IsNumber() || !lost->IsNumber()) continue;
                const float v = gamejson::toFloat(variance->GetDouble());
                const float l = gamejson::toFloat(lost->GetDouble());
                HXLOG_DEBUG("kcp dup set rules, dup:%u, delayVariance:%f, lostRate:%f", dup->GetUint(), v, l);
                rulers.push_back(std::make_shared<KcpDupRulerVo>(v, l, dup->GetUint()));
            }
        }
    }
    // Built whenever a profile exists, even with no KCP keys, using KCP off, deadline 30 and no
    // fixed dup; only a profile-less root leaves getKcpVO null.
    m_kcpVO = std::make_shared<KcpVO>(enableKcp, enableKcpFully, fixedDup, rulers, aliveDeadline);
}

}  // namespace hxproxy

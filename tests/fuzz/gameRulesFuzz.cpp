// The four game packet rule matchers with a rule and a payload from the input:
// a JSON rule object, a zero byte, then the payload. The same object is read
// as a LOL rule, as both Valorant rules and as a Delta Force rule; its
// "hearthStone" string (or the input's first bytes) is a Hearthstone rule.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/common/bufferManager.h"
#include "engine/common/packetText.h"
#include "engine/config/game/LOL/lol_rule_vo.h"
#include "engine/config/game/custom/hearth_stone_detection_vo.h"
#include "engine/config/game/delta_force/delta_force_rule_vo.h"
#include "engine/config/game/game_json.h"
#include "engine/config/game/valorant/valorant_rule_vo.h"
#include "engine/flow/endPointAdapter.h"

#include <boost/asio/ip/address_v4.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t ruleSize = end ? static_cast<size_t>(end - data) : size;
    const uint8_t* payloadBytes = end ? end + 1 : data + size;
    const size_t payloadSize = static_cast<size_t>(data + size - payloadBytes);

    hxproxy::BufferPtr payload = hxproxy::newBuffer(static_cast<uint32_t>(payloadSize));
    payload->write(payloadBytes, payloadSize);
    const uint16_t port =
        payloadSize >= 2 ? static_cast<uint16_t>(payloadBytes[0] << 8 | payloadBytes[1]) : 0;
    auto endpoint = std::make_shared<hxproxy::EndPointAdapter>(
        boost::asio::ip::address_v4(0x0a000001u), port, payloadSize % 2 ? 6 : 17, "tunnel", false, false);
    endpoint->m_processName = "game.exe";

    rapidjson::Document doc;
    hxproxy::gamejson::parseText(doc, reinterpret_cast<const char*>(data), ruleSize);
    std::string hearthStoneRule(reinterpret_cast<const char*>(data), ruleSize < 16 ? ruleSize : 16);
    if (!doc.HasParseError()) {
        hxproxy::LOLRuleVO lol;
        if (lol.parse(doc)) {
            lol.isRuleMatch(payload, endpoint);
            lol.isRuleMatch(payload, endpoint);
            lol.getRuleMatchResult();
        }
        for (uint32_t type : {0u, 1u}) {
            hxproxy::ValorantRuleVO valorant;
            if (valorant.parse(doc, type)) {
                valorant.isRuleMatch(payload, endpoint);
                valorant.getRuleMatchResult();
            }
        }
        if (doc.IsObject()) {
            hxproxy::DeltaForceRuleVO deltaForce;
            if (deltaForce.parse(doc)) {
                deltaForce.isRuleMatch(payload, endpoint);
                deltaForce.isGameClose(payload);
                deltaForce.isGameClose({});
            }
            if (const rapidjson::Value* rule = hxproxy::gamejson::string(doc, "hearthStone")) {
                hearthStoneRule.assign(rule->GetString(), rule->GetStringLength());
            }
        }
    }
    hxproxy::HearthStoneDetectionVo hearthStone(hearthStoneRule, hearthStoneRule);
    hearthStone.isGameStartMatch(payload);
    hearthStone.isGameMatch(payload);
    hearthStone.setCloseMatchRule(hearthStoneRule);
    const bool found = hearthStone.isNeedClose(payload);
    // The in-place search answers what a search in the rendering would.
    const bool rendered =
        !hearthStoneRule.empty() &&
        hxproxy::hexText(payloadBytes, payloadSize).find(hearthStoneRule) != std::string::npos;
    if (found != rendered) __builtin_trap();
    return 0;
}

/*
 * Reads a game's delay-detection settings out of a runtime operations document. parse walks the
 * operations of type "delayDetection" and picks multi-link or single-server mode by what each
 * value holds. It then calls the member parsers, each of which reparses the whole text and takes
 * the first operation value holding its own key, whatever that operation's type. The game's base
 * configuration supplies the area, and its relay configuration chooses the mode when a value has
 * neither payload.
 */
#include "engine/delay/gameCustomConf.h"

#include "engine/common/json_util.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

enum class Kind { Array, Object };

// The "value" of the first operation whose value holds `key` of the right
// kind, whatever its type; null when none does.
const rapidjson::Value* firstValueWith(const rapidjson::Document& doc, const char* key, Kind kind) {
    // Example: with operations [{value:{server:1}}, {value:{server:{...}}}], key "server" and kind
    // Object, the first is skipped because its member is a number, and the second value is
    // returned.
    const rapidjson::Value* operations = json::array(doc, "operations");
    if (!operations) return nullptr;
    for (const auto& operation : operations->GetArray()) {
        const rapidjson::Value* value = json::object(operation, "value");
        if (!value) continue;
        const rapidjson::Value* held = json::member(*value, key);
        if (held && (kind == Kind::Array ? held->IsArray() : held->IsObject())) return value;
    }
    return nullptr;
}

// Fails when the game has no base configuration, which stops the callers before they parse
// anything.
bool gameArea(uint32_t gameId, std::string& area) {
    auto base = ConfigManagerAgg::instance()->getGameBaseE(gameId);
    if (!base) {
        HXLOG_ERROR("get game %d base failed", gameId);
        return false;
    }
    area = base->getGameArea();
    return true;
}

}  // namespace

bool GameCustomConf::parse(const std::string& text) {
    rapidjson::Document doc;
    json::parse(doc, text);
    const rapidjson::Value* operations = json::array(doc, "operations");
    if (!operations || operations->Empty()) return false;
    // Every matching operation is applied in order, so a later one overrides the mode set by an
    // earlier one; once m_valid is true, nothing here sets it back.
    for (const auto& operation : operations->GetArray()) {
        const rapidjson::Value* value = json::object(operation, "value");
        if (!json::stringEquals(json::member(operation, "type"), "delayDetection") || !value) continue;
        std::string area;
        if (json::array(*value, "multiLink")) {
            if (!gameArea(m_gameId, area)) return false;
            parseMultiLink(text);
            parseMultiAreaLinks(text);
            m_multiLinkMode = true;
            m_valid = true;
        } else if (json::object(*value, "server")) {
            if (!gameArea(m_gameId, area)) return false;
            parseServer(text);
            parseAreaServerAddress(text);
            m_multiLinkMode = false;
            m_valid = true;
        } else {
            // Neither payload: the game's own relay configuration tells
            // which pair the readers are to use.
            auto node = ConfigManagerAgg::instance()->getAccNodeE(m_gameId);
            if (!node) {
                HXLOG_ERROR("get game %d node failed", m_gameId);
                return false;
            }
            auto link = node->getMultiLink();
            // This branch sets the mode only and leaves m_valid as it was.
            m_multiLinkMode = link && link->getLinkCount() > 0;
        }
    }
    return m_valid;
}

void GameCustomConf::parseMultiLink(const std::string& text) {
    rapidjson::Document doc;
    json::parse(doc, text);
    const rapidjson::Value* value = firstValueWith(doc, "multiLink", Kind::Array);
    if (!value) return;
    std::string area;
    if (!gameArea(m_gameId, area)) return;
    // firstValueWith returned this value only when its multiLink member exists and is an array.
    m_multiLink = AccNodeE::parseMultiLink(*json::member(*value, "multiLink"), area);
}

void GameCustomConf::parseMultiAreaLinks(const std::string& text) {
    rapidjson::Document doc;
    json::parse(doc, text);
    const rapidjson::Value* value = firstValueWith(doc, "multiAreaLinks", Kind::Array);
    if (!value) return;
    m_multiAreaLinks = AccNodeE::parseAreaLinks(*value);
}

void GameCustomConf::parseServer(const std::string& text) {
    rapidjson::Document doc;
    json::parse(doc, text);
    const rapidjson::Value* value = firstValueWith(doc, "server", Kind::Object);
    if (!value) return;
    std::string area;
    if (!gameArea(m_gameId, area)) return;
    // parseServerNode is given the operation's whole value rather than its "server" member; the
    // game's area is then set on the result.
    m_server = AccNodeE::parseServerNode(*value);
    if (m_server) m_server->setArea(area);
}

void GameCustomConf::parseAreaServerAddress(const std::string& text) {
    rapidjson::Document doc;
    json::parse(doc, text);
    const rapidjson::Value* value = firstValueWith(doc, "areaServerAddress", Kind::Array);
    if (!value) return;
    m_areaServers = AccNodeE::parseAreaServers(*value);
}

}  // namespace hxproxy

/*
 * Reads one game's identity. Game id, client mode, zone id and zone flag are required; a missing
 * one makes parse false and leaves set the fields read before it. The game area is optional and
 * may be absent at any of three levels.
 */
#include "engine/config/game/game_base_e.h"

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool GameBaseE::parse(const rapidjson::Value& root) {
    using rapidjson::Value;
    const Value* gameInfo = gamejson::object(root, "gameinfo");
    if (!gameInfo) {
        HXLOG_ERROR("game info is not exist");
        return false;
    }
    const Value* gameId = gamejson::uint32(*gameInfo, "game_id");
    if (!gameId) {
        HXLOG_ERROR("game id is not exist");
        return false;
    }
    gameID = gameId->GetUint();
    HXLOG_DEBUG("gameID:%u", gameID);

    const Value* client = gamejson::object(root, "client");
    if (!client) {
        HXLOG_ERROR("client is not exist");
        return false;
    }
    const Value* mode = gamejson::uint32(*client, "mode");
    if (!mode) {
        HXLOG_DEBUG("acc mode not exist");
        // Logged only at debug level, yet it still fails the parse like the other required fields.
        return false;
    }
    accMode = mode->GetUint();
    HXLOG_DEBUG("acc mode :%u", accMode);

    const Value* serverId = gamejson::uint32(*client, "serverid");
    if (!serverId) {
        HXLOG_ERROR("serverid is not exist");
        return false;
    }
    zoneID = serverId->GetUint();
    HXLOG_DEBUG("zoneID:%u", zoneID);

    const Value* flag = gamejson::string(*client, "select_zone_flag");
    if (!flag) {
        HXLOG_ERROR("select_zone_flag is not exist");
        return false;
    }
    // The copy ends at the first NUL, since text builds the string from a C string.
    zoneFlag = gamejson::text(*flag);
    HXLOG_DEBUG("zoneFlag:%s", zoneFlag.c_str());

    const Value* profile = gamejson::object(root, "customProfile");
    if (!profile) {
        HXLOG_DEBUG("customProfile is not exist");
        return true;
    }
    const Value* config = gamejson::object(*profile, "hxproxy_config");
    if (!config) {
        HXLOG_WARN("hxproxy_config is not exist");
        return true;
    }
    const Value* area = gamejson::string(*config, "game_area");
    if (!area) {
        HXLOG_WARN("game_area is not exist");
        return true;
    }
    // A root "gl_game_area" overrides the profile's area, but it is read only once "game_area"
    // exists. Without that, gameArea stays empty even when "gl_game_area" is set.
    const Value* globalArea = gamejson::string(root, "gl_game_area");
    gameArea = gamejson::text(globalArea ? *globalArea : *area);
    HXLOG_DEBUG("game_area:%s", gameArea.c_str());
    return true;
}

}  // namespace hxproxy

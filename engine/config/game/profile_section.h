#pragma once

// Finds "customProfile"."hxproxy_game_config".<name>, logging the missing level.

#include <rapidjson/document.h>

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {
namespace gamejson {

// The section when it is an object; nullptr (after a debug line) otherwise.
inline const rapidjson::Value* profileSection(const rapidjson::Value& root, const char* name,
                                              const char* missingText) {
    const rapidjson::Value* profile = object(root, "customProfile");
    if (!profile) {
        HXLOG_DEBUG("CUSTOM_PROFILE_NAME not exist");
        return nullptr;
    }
    const rapidjson::Value* config = object(*profile, "hxproxy_game_config");
    if (!config) {
        HXLOG_DEBUG("GAME_CONFIG_NAME not exist");
        return nullptr;
    }
    const rapidjson::Value* section = object(*config, name);
    if (!section) HXLOG_DEBUG("%s", missingText);
    return section;
}

}  // namespace gamejson
}  // namespace hxproxy

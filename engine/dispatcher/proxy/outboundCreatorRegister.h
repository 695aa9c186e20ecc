// Process-wide register of outbound creators by handler name, one map for the
// game dispatchers' outbounds and one for the deep-check dispatchers'.
// Dispatchers register at every configuration, from whatever thread
// configures them, so the maps are locked.
#pragma once

#include <rapidjson/fwd.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "engine/log/singleton.h"

namespace dispatcher {

class Outbound;

// The kind text that selects the deep-check map; any other text selects the
// default map.
inline constexpr const char* kDeepCheckKind = "deepCheck";

class OutboundCreatorRegister : public hxproxy::Singleton<OutboundCreatorRegister> {
public:
    // Takes the outbound's whole configuration element.
    using Creator = std::function<std::shared_ptr<Outbound>(const rapidjson::Value& element)>;

    // False, leaving the first registration, when the name is already there.
    bool Register(const std::string& handler, const std::string& kind, Creator creator);
    // Null when the kind's map has no such name. The creator runs outside the
    // lock, so it may itself register.
    std::shared_ptr<Outbound> Create(const std::string& handler, const std::string& kind,
                                     const rapidjson::Value& element) const;

private:
    using Map = std::unordered_map<std::string, Creator>;
    Map& mapOf(const std::string& kind) { return kind == kDeepCheckKind ? m_deepCheck : m_default; }
    const Map& mapOf(const std::string& kind) const {
        return kind == kDeepCheckKind ? m_deepCheck : m_default;
    }

    mutable std::shared_mutex m_mutex;
    Map m_default;
    Map m_deepCheck;
};

// Registers "local", "tunnel" and "block" under the default kind.
void RegisterBaseOutboundCreators();

// Reads an "outbounds" array into the manager: each object element with a
// string "tag" and "handler" is created from the register under the kind and
// added. Invalid elements and unknown handlers are logged and skipped; false
// when an element was invalid.
class OutboundManager;
bool ParseOutbounds(const rapidjson::Value& outbounds, const std::string& kind, OutboundManager& manager);

}  // namespace dispatcher

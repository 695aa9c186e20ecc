/*
 * Keeps the process-wide maps from handler name to creator and turns configuration arrays into
 * outbound handlers. Register adds a creator under a name in the map the kind selects. Create
 * looks the name up under a shared lock and runs the creator on the outbound's JSON element.
 * ParseOutbounds walks an outbounds array, creates each element through the register, wraps the
 * result with its tag in a WrapHandler and adds it to the manager. RegisterBaseOutboundCreators
 * must run before any configuration names "local", "tunnel" or "block", or Create finds nothing
 * for those names.
 */
#include "engine/dispatcher/proxy/outboundCreatorRegister.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <mutex>

#include "engine/dispatcher/proxy/blockOutbound.h"
#include "engine/dispatcher/proxy/localOutbound.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/proxy/tunnelOutbound.h"
#include "engine/dispatcher/proxy/wrapHandler.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

bool OutboundCreatorRegister::Register(const std::string& handler, const std::string& kind, Creator creator) {
    std::unique_lock lock(m_mutex);
    // try_emplace leaves an existing creator untouched and reports false, so the first
    // registration of a name wins.
    return mapOf(kind).try_emplace(handler, std::move(creator)).second;
}

std::shared_ptr<Outbound> OutboundCreatorRegister::Create(const std::string& handler, const std::string& kind,
                                                          const rapidjson::Value& element) const {
    Creator creator;
    {
        std::shared_lock lock(m_mutex);
        const Map& map = mapOf(kind);
        auto it = map.find(handler);
        if (it == map.end()) return nullptr;
        // The creator is copied out here so that it can run after the shared lock is released.
        creator = it->second;
    }
    return creator ? creator(element) : nullptr;
}

namespace {

// Reads setting.divertType from the element. Any missing or non-string part gives an empty string,
// which TunnelOutbound turns into the tag "tunnel".
std::string tunnelDivertType(const rapidjson::Value& element) {
    if (!element.IsObject()) return {};
    auto setting = element.FindMember("setting");
    if (setting == element.MemberEnd() || !setting->value.IsObject()) return {};
    auto divertType = setting->value.FindMember("divertType");
    if (divertType == setting->value.MemberEnd() || !divertType->value.IsString()) return {};
    return std::string(divertType->value.GetString(), divertType->value.GetStringLength());
}

// Produces compact JSON text of a value, used only to show an invalid element in the log.
std::string printable(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Copies the string using its stored length, so the result is not cut at the first NUL byte.
std::string stringOf(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

}  // namespace

void RegisterBaseOutboundCreators() {
    auto* creators = OutboundCreatorRegister::instance();
    creators->Register("local", "",
                       [](const rapidjson::Value&) { return std::make_shared<LocalOutbound>(); });
    creators->Register("tunnel", "", [](const rapidjson::Value& element) {
        return std::make_shared<TunnelOutbound>(tunnelDivertType(element));
    });
    creators->Register("block", "",
                       [](const rapidjson::Value&) { return std::make_shared<BlockOutbound>(); });
}

bool ParseOutbounds(const rapidjson::Value& outbounds, const std::string& kind, OutboundManager& manager) {
    if (!outbounds.IsArray()) return false;
    // The kind selects both the creator map and the wording of the log lines.
    const bool deepCheck = kind == kDeepCheckKind;
    bool valid = true;
    for (const rapidjson::Value& element : outbounds.GetArray()) {
        const rapidjson::Value* tag = nullptr;
        const rapidjson::Value* handler = nullptr;
        if (element.IsObject()) {
            auto t = element.FindMember("tag");
            auto h = element.FindMember("handler");
            if (t != element.MemberEnd() && t->value.IsString()) tag = &t->value;
            if (h != element.MemberEnd() && h->value.IsString()) handler = &h->value;
        }
        // An element that is not an object, or that lacks a string tag or handler, makes the whole
        // result false but does not stop the walk.
        if (!tag || !handler) {
            if (deepCheck) {
                HXLOG_ERROR("deep check, this outboound is invalid %s", printable(element).c_str());
            } else {
                HXLOG_ERROR("this outboound is invalid %s", printable(element).c_str());
            }
            valid = false;
            continue;
        }
        const std::string handlerType = stringOf(*handler);
        auto outbound = OutboundCreatorRegister::instance()->Create(handlerType, kind, element);
        // An unknown handler name is only logged and leaves valid unchanged. An array of
        // well-formed elements with unsupported handlers therefore still returns true.
        if (!outbound) {
            if (deepCheck) {
                HXLOG_WARN("deep check : this handler do not support %s", handlerType.c_str());
            } else {
                HXLOG_WARN("this handler do not support %s", handlerType.c_str());
            }
            continue;
        }
        // The manager decides replacement and the default, so a tag repeated later in the array
        // replaces the earlier handler.
        manager.AddHandler(std::make_shared<WrapHandler>(handlerType, stringOf(*tag), std::move(outbound)));
    }
    return valid;
}

}  // namespace dispatcher

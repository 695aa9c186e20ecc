#pragma once

// Kind-checked member access for game documents. Documents come from outside,
// and RapidJSON asserts when a value is read as the wrong kind, so every read
// goes through a test first.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "engine/common/json_util.h"

namespace hxproxy {
namespace gamejson {

// The member, or nullptr when obj is not an object or lacks the key; object
// and array also check its kind.
using json::array;
using json::member;
using json::object;

inline const rapidjson::Value* string(const rapidjson::Value& obj, const char* key) {
    const rapidjson::Value* v = member(obj, key);
    return v && v->IsString() ? v : nullptr;
}

inline const rapidjson::Value* boolean(const rapidjson::Value& obj, const char* key) {
    const rapidjson::Value* v = member(obj, key);
    return v && v->IsBool() ? v : nullptr;
}

// An integer 0..4294967295 written without fraction or exponent.
inline const rapidjson::Value* uint32(const rapidjson::Value& obj, const char* key) {
    const rapidjson::Value* v = member(obj, key);
    return v && v->IsUint() ? v : nullptr;
}

// A 32-bit signed integer written without fraction or exponent.
inline const rapidjson::Value* int32(const rapidjson::Value& obj, const char* key) {
    const rapidjson::Value* v = member(obj, key);
    return v && v->IsInt() ? v : nullptr;
}

// A number written with a fraction or an exponent, within float range.
inline bool isFloatValue(const rapidjson::Value& v) {
    return v.IsDouble() && std::fabs(v.GetDouble()) <= static_cast<double>(FLT_MAX);
}

// Narrows to float, saturating instead of overflowing.
inline float toFloat(double d) {
    if (std::isnan(d)) return 0.0f;
    if (d > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (d < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(d);
}

// "customProfile"."hxproxy_game_config" when both levels are objects.
inline const rapidjson::Value* gameProfile(const rapidjson::Value& root) {
    const rapidjson::Value* profile = object(root, "customProfile");
    return profile ? object(*profile, "hxproxy_game_config") : nullptr;
}

inline std::string text(const rapidjson::Value& v) {
    return std::string(v.GetString());
}

// Parses a JSON text from memory, skipping a leading UTF-8 byte-order mark;
// false (and a null document) for bad or absurdly nested text.
inline bool parseText(rapidjson::Document& doc, const char* data, size_t size) {
    return json::parse(doc, std::string_view(data, size));
}

}  // namespace gamejson
}  // namespace hxproxy

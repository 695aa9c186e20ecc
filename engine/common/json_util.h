// Small helpers for reading configuration JSON that comes from outside the
// engine: every member's kind is checked before it is read, and documents are
// parsed without recursion and refused when nested absurdly deep, so that a
// hostile text can neither trip RapidJSON's assertions nor exhaust the stack of
// the code that later walks or serialises the tree.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hxproxy::json {

// Deeper documents are refused; real configuration stays far below this.
inline constexpr size_t kMaxDepth = 128;

// Drops a leading UTF-8 byte-order mark (all three bytes).
inline std::string_view skipBom(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        text.remove_prefix(3);
    }
    return text;
}

// Nesting depth of a value, computed without recursion.
inline size_t depthOf(const rapidjson::Value& root) {
    std::vector<std::pair<const rapidjson::Value*, size_t>> stack;
    stack.emplace_back(&root, 1);
    size_t deepest = 0;
    while (!stack.empty()) {
        auto [v, d] = stack.back();
        stack.pop_back();
        if (d > deepest) deepest = d;
        if (d > kMaxDepth) return d;
        if (v->IsObject()) {
            for (auto it = v->MemberBegin(); it != v->MemberEnd(); ++it)
                stack.emplace_back(&it->value, d + 1);
        } else if (v->IsArray()) {
            for (auto it = v->Begin(); it != v->End(); ++it) stack.emplace_back(&*it, d + 1);
        }
    }
    return deepest;
}

// Parses text (already stripped of any byte-order mark) into doc. On failure
// the document is left null and false is returned.
inline bool parseRaw(rapidjson::Document& doc, std::string_view text) {
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || depthOf(doc) > kMaxDepth) {
        doc.SetNull();
        return false;
    }
    return true;
}

// The start document's way: each byte of the mark is dropped when it is the
// next one, so a partial mark is skipped as well.
inline std::string_view skipBomBytes(std::string_view text) {
    for (unsigned char mark : {0xEF, 0xBB, 0xBF}) {
        if (!text.empty() && static_cast<unsigned char>(text.front()) == mark) text.remove_prefix(1);
    }
    return text;
}

// The usual entry: a leading byte-order mark is skipped.
inline bool parse(rapidjson::Document& doc, std::string_view text) {
    return parseRaw(doc, skipBom(text));
}

// The member `name` of `obj`, or null when obj is not an object or lacks it.
// The first of duplicate names wins, as RapidJSON's lookup does.
inline const rapidjson::Value* member(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}
inline const rapidjson::Value* member(const rapidjson::Value* obj, const char* name) {
    return obj ? member(*obj, name) : nullptr;
}
// A name held in a text, compared with its length.
inline const rapidjson::Value* member(const rapidjson::Value& obj, std::string_view name) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(
        rapidjson::Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

// The member `name` of `parent` when it is of the kind `isKind` tests
// (&rapidjson::Value::IsString, ...), else null.
using KindTest = bool (rapidjson::Value::*)() const;
inline const rapidjson::Value* memberOfKind(const rapidjson::Value* parent, const char* name, KindTest isKind) {
    const rapidjson::Value* v = member(parent, name);
    return v && (v->*isKind)() ? v : nullptr;
}
inline bool has(const rapidjson::Value& parent, const char* name, KindTest isKind) {
    return memberOfKind(&parent, name, isKind) != nullptr;
}
inline bool hasObject(const rapidjson::Value& parent, const char* name) {
    return has(parent, name, &rapidjson::Value::IsObject);
}
inline bool hasArray(const rapidjson::Value& parent, const char* name) {
    return has(parent, name, &rapidjson::Value::IsArray);
}
inline bool hasString(const rapidjson::Value& parent, const char* name) {
    return has(parent, name, &rapidjson::Value::IsString);
}
inline bool hasUint(const rapidjson::Value& parent, const char* name) {
    return has(parent, name, &rapidjson::Value::IsUint);
}
inline bool hasInt(const rapidjson::Value& parent, const char* name) {
    return has(parent, name, &rapidjson::Value::IsInt);
}
inline bool hasBool(const rapidjson::Value& parent, const char* name) {
    return has(parent, name, &rapidjson::Value::IsBool);
}

inline const rapidjson::Value* object(const rapidjson::Value* parent, const char* name) {
    return memberOfKind(parent, name, &rapidjson::Value::IsObject);
}
inline const rapidjson::Value* object(const rapidjson::Value& parent, const char* name) {
    return object(&parent, name);
}

inline const rapidjson::Value* array(const rapidjson::Value* parent, const char* name) {
    return memberOfKind(parent, name, &rapidjson::Value::IsArray);
}
inline const rapidjson::Value* array(const rapidjson::Value& parent, const char* name) {
    return array(&parent, name);
}

inline bool getString(const rapidjson::Value* parent, const char* name, std::string& out) {
    const rapidjson::Value* v = member(parent, name);
    if (!v || !v->IsString()) return false;
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}
inline bool getString(const rapidjson::Value& parent, const char* name, std::string& out) {
    return getString(&parent, name, out);
}

inline std::string str(const rapidjson::Value& v) {
    return std::string(v.GetString(), v.GetStringLength());
}

// True when `v` is a string equal to `text` byte for byte (same length).
inline bool stringEquals(const rapidjson::Value* v, std::string_view text) {
    return v && v->IsString() && v->GetStringLength() == text.size() &&
           std::memcmp(v->GetString(), text.data(), text.size()) == 0;
}

inline bool getUint(const rapidjson::Value* parent, const char* name, uint32_t& out) {
    const rapidjson::Value* v = member(parent, name);
    if (!v || !v->IsUint()) return false;
    out = v->GetUint();
    return true;
}
inline bool getUint(const rapidjson::Value& parent, const char* name, uint32_t& out) {
    return getUint(&parent, name, out);
}

inline bool getUint64(const rapidjson::Value* parent, const char* name, uint64_t& out) {
    const rapidjson::Value* v = member(parent, name);
    if (!v || !v->IsUint64()) return false;
    out = v->GetUint64();
    return true;
}

inline bool getInt(const rapidjson::Value* parent, const char* name, int32_t& out) {
    const rapidjson::Value* v = member(parent, name);
    if (!v || !v->IsInt()) return false;
    out = v->GetInt();
    return true;
}
inline bool getInt(const rapidjson::Value& parent, const char* name, int32_t& out) {
    return getInt(&parent, name, out);
}

inline bool getBool(const rapidjson::Value* parent, const char* name, bool& out) {
    const rapidjson::Value* v = member(parent, name);
    if (!v || !v->IsBool()) return false;
    out = v->GetBool();
    return true;
}
inline bool getBool(const rapidjson::Value& parent, const char* name, bool& out) {
    return getBool(&parent, name, out);
}

// Compact JSON text of a value. Depth is bounded by parse(), so the writer's
// recursion is bounded too.
inline std::string toText(const rapidjson::Value& v) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    v.Accept(writer);
    return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace hxproxy::json

// Log-safe copies of configuration documents: the start document carries the
// account password and tokens, which must never reach the log in the clear.
#pragma once

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/common/json_util.h"

#include <string>
#include <string_view>

namespace hxproxy {

// Case-insensitive substring match, so names such as userPassword or access_token count as secret;
// pwd counts only as the whole name.
inline bool isSecretKey(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const kParts[] = {"password", "passwd", "token", "secret", "credential", "private"};
    for (const char* part : kParts) {
        if (lower.find(part) != std::string::npos) return true;
    }
    return lower == "pwd";
}

inline std::string maskedJsonText(const rapidjson::Value& doc) {
    rapidjson::Document copy;
    copy.CopyFrom(doc, copy.GetAllocator());
    // Iterative depth-first walk with a stack of pointers into the copy, so a deep document needs
    // no recursion and the input is never changed.
    std::vector<rapidjson::Value*> stack{&copy};
    while (!stack.empty()) {
        rapidjson::Value* v = stack.back();
        stack.pop_back();
        if (v->IsObject()) {
            for (auto it = v->MemberBegin(); it != v->MemberEnd(); ++it) {
                // Only a string value under a secret name is replaced. A secret name holding an
                // object or array is walked into instead, and its inner strings are masked only
                // where their own names match.
                if (it->value.IsString() &&
                    isSecretKey(std::string_view(it->name.GetString(), it->name.GetStringLength()))) {
                    it->value.SetString("***", copy.GetAllocator());
                } else {
                    stack.push_back(&it->value);
                }
            }
        } else if (v->IsArray()) {
            for (auto it = v->Begin(); it != v->End(); ++it) stack.push_back(&*it);
        }
    }
    return json::toText(copy);
}

}  // namespace hxproxy

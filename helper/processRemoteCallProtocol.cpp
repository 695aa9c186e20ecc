/*
 * Builds the helper's method table once, as a function-local static, listing the argument kinds
 * each selector takes. It also forms the getVersion: answer from an information dictionary.
 */
#include "helper/processRemoteCallProtocol.h"

#include "helper/helperInfoPlist.h"

namespace helper {

using hxplatform::xpc::ArgKind;

const hxplatform::xpc::Interface& processRemoteCallProtocol() {
    // The selector spelling "getRouterIpddress:" is what callers send.
    static const hxplatform::xpc::Interface protocol({
        {"getVersion:", {}},
        {"getVpnGw4Address:", {}},
        {"getRouterIpddress:", {}},
        {"startConfig:cn2:reply:", {ArgKind::kDictionaryOrNull, ArgKind::kDictionaryOrNull}},
        {"disconnect:", {}},
        {"getMessage:reply:", {ArgKind::kText}},
    });
    return protocol;
}

// Example: {"CFBundleShortVersionString": "2.1"} with revision 3 under kMessageRevisionKey gives
// "2.1 r3". A non-integer revision is ignored, and a missing or non-string version gives nullopt.
std::optional<std::string> versionAnswer(const nlohmann::json& info) {
    if (!info.is_object()) return std::nullopt;
    auto version = info.find("CFBundleShortVersionString");
    if (version == info.end() || !version->is_string()) return std::nullopt;
    std::string answer = version->get<std::string>();
    auto revision = info.find(kMessageRevisionKey);
    if (revision != info.end() && revision->is_number_integer())
        answer += " r" + std::to_string(revision->get<std::int64_t>());
    return answer;
}

}  // namespace helper

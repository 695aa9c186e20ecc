#include "helper/processRemoteCallProtocol.h"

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

}  // namespace helper

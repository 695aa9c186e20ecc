// The daemon's settings: where it listens, who may call it, where the
// message channel lives and its timing. Defaults are the production values;
// tests shorten the timing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/publicDns.h"
#include "platform/programs/programWait.h"

namespace helper {

inline constexpr const char* kHelperName = "com.corvane.lumora.helper";
inline constexpr const char* kHelperVersion = "1.0.0.2222";

struct HelperSettings {
    std::string socketPath = "/run/com.corvane.lumora.helper/helper.sock";
    std::string container =
        std::string("/var/lib/com.corvane.lumora/") + "group.ZX9R4PLM2V.com.corvane.lumoraMobile";
    std::string clientGroup;  // group (name or id) of the application's users; empty: root only
    std::optional<gid_t> clientGid;
    std::string stateDir = "/var/lib/hxaccel";
    std::string resolvConf = "/etc/resolv.conf";
    std::chrono::milliseconds launchCheck{15000};
    std::chrono::milliseconds runLoopSlice{2000};
    std::chrono::milliseconds engineStopWait{15000};
    // How long one network command (ifconfig, route, the resolver tools)
    // may run before it is ended and counts as failed.
    std::chrono::milliseconds commandTimeout = hxplatform::programs::kDefaultCommandTimeout;
    size_t maxMessage = 16 * 1024 * 1024;
    // The engine's resolvers for names it does not tunnel (IPv4): the
    // domestic one, and the overseas product lines' one. A network that
    // cannot reach the public ones names its own.
    std::string domesticDns = hxproxy::kDomesticPublicDns;
    std::string overseasDns = hxproxy::kOverseasPublicDns;
};

// Parses "--name=value" options; false with `error` on an unknown option or
// a bad value.
bool parseHelperSettings(const std::vector<std::string>& args, HelperSettings& settings, std::string& error);
std::string helperUsage();

}  // namespace helper

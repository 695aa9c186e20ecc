// The helper's remote-call protocol: its six methods and their arguments.
#pragma once

#include <optional>
#include <string>

#include "platform/xpc/xpcMessage.h"

namespace helper {

const hxplatform::xpc::Interface& processRemoteCallProtocol();

// What `getVersion:` answers for a helper carrying the information dictionary
// `info`: its version text, followed by " r" and the revision of its messages
// when it names one. Nothing without a version text (the helper answers
// "unknown"). The application compares it with its bundled helper's, so a
// helper whose messages changed is replaced even under the same version.
std::optional<std::string> versionAnswer(const nlohmann::json& info);

}  // namespace helper

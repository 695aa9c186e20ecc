// The engine client the helper drives in production.
#pragma once

#include <string>

#include "helper/hxProxyClient.h"

namespace helper {

// The engine's management socket lives in a private directory beside the
// helper's own socket (that one must stay reachable for the application).
EngineFactory defaultEngineFactory(const std::string& managementSocketPath);

std::string managementSocketBeside(const std::string& helperSocketPath);

}  // namespace helper

// The engine client the helper drives in production.
#pragma once

#include "helper/hxProxyClient.h"

namespace helper {

EngineFactory defaultEngineFactory();

}  // namespace helper

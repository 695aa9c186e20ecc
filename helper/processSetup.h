// The process-wide set-up of the helper program, before it serves anything:
// main calls it, and a test that calls it runs exactly what the program runs.
#pragma once

#include "helper/helperSettings.h"

namespace helper {

// Gives the settings to the layers and the engine's process-wide settings
// (state directory, resolvers, log sink).
void setUpProcess(const HelperSettings& settings);

}  // namespace helper

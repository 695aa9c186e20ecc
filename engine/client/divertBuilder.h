// Builds the components that decide where a game's flows go from the divert
// sections the game's divert record has checked.
#pragma once

#include "engine/dispatcher/divertComponents.h"

namespace hxproxy {

class DivertVO;

// Runs on the thread that configures the game. Empty for a record whose
// divert section did not pass its check.
DivertComponents buildDivertComponents(const DivertVO& record);

}  // namespace hxproxy

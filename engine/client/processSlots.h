// The process-wide slots of the engine: functions a higher folder installs
// and a lower one calls through. The engine client's construction installs
// all of them (the configuration registry's creation installs three).
#pragma once

#include <string>
#include <vector>

namespace hxproxy {

struct ProcessSlot {
    std::string name;
    bool installed = false;
};

std::vector<ProcessSlot> processSlots();

}  // namespace hxproxy

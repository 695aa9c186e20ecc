#include "app/scenarioHook.h"

#include <atomic>

namespace hxapp {

namespace {

// Constant-initialised: a hook set by another object's static initialiser is never overwritten.
std::atomic<ScenarioHook> installedHook{nullptr};

}  // namespace

void setScenarioHook(ScenarioHook hook) {
    installedHook.store(hook);
}

ScenarioHook scenarioHook() {
    return installedHook.load();
}

}  // namespace hxapp

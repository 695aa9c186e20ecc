#pragma once
// A scripted run in place of the user: test builds link an object into the program that installs a
// hook before main runs; the program asks the hook for its delegate first and takes the usual one
// when there is no hook or the hook gives none. The shipped program has no hook.

#include <memory>

#include "platform/appkit/nsApplication.h"

namespace hxapp {

// Called once, on the main thread, when the application is about to launch. Null: no scripted run.
using ScenarioHook = std::shared_ptr<appkit::NSApplicationDelegate> (*)();

// Installed during static initialisation, before main; not changed afterwards.
void setScenarioHook(ScenarioHook hook);
ScenarioHook scenarioHook();

}  // namespace hxapp

// Linked into the application of test builds: the scripted run the demo asks for through
// HX_APP_SCENARIO.
#include "app/scenarioHook.h"
#include "tests/support/e2e/appScenario.h"

namespace {

[[maybe_unused]] const bool kScenarioHookInstalled =
    (hxapp::setScenarioHook(&hxtest::scenarioDelegateFromEnvironment), true);

}  // namespace

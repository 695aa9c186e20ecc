// The application: hands a second start over to the running instance, else launches the shell.

#include "app/appDelegate.h"
#include "app/scenarioHook.h"

int main(int argc, char** argv) {
    return appkit::NSApplicationMain(argc, argv, "hxaccel-app",
                                     []() -> std::shared_ptr<appkit::NSApplicationDelegate> {
                                         if (hxapp::ScenarioHook hook = hxapp::scenarioHook()) {
                                             if (auto scripted = hook()) return scripted;
                                         }
                                         return std::make_shared<hxapp::AppDelegate>();
                                     });
}

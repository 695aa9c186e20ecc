// The application: hands a second start over to the running instance, else launches the shell.

#include "app/appDelegate.h"

#ifdef HX_APP_SCENARIO
#include "tests/support/e2e/appScenario.h"
#endif

int main(int argc, char** argv) {
    return appkit::NSApplicationMain(argc, argv, "hxaccel-app",
                                     []() -> std::shared_ptr<appkit::NSApplicationDelegate> {
#ifdef HX_APP_SCENARIO
                                         // Test builds only: the scripted run the demo asks for.
                                         if (auto scripted = hxtest::scenarioDelegateFromEnvironment())
                                             return scripted;
#endif
                                         return std::make_shared<hxapp::AppDelegate>();
                                     });
}

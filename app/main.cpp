// The application: hands a second start over to the running instance, else launches the shell.

#include "app/appDelegate.h"

int main(int argc, char** argv) {
    return appkit::NSApplicationMain(argc, argv, "hxaccel-app",
                                     [] { return std::make_shared<hxapp::AppDelegate>(); });
}

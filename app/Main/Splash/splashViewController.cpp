#include "app/Main/Splash/splashViewController.h"

#include "app/Utils/Common/nsViewControllerBackground.h"

namespace hxapp {

appkit::NSView* SplashViewController::loadView() {
    return new appkit::NSView(appkit::NSMakeRect(0, 0, 375, 812));
}

void SplashViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
}

}  // namespace hxapp

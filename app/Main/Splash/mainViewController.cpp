#include "app/Main/Splash/mainViewController.h"

#include "app/Utils/Common/nsViewControllerBackground.h"

namespace hxapp {

appkit::NSView* MainViewController::loadView() {
    return new appkit::NSView(appkit::NSMakeRect(0, 0, 375, 812));
}

void MainViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
}

}  // namespace hxapp

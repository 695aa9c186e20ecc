#include "app/Main/Login/ViewControllers/loginViewController.h"

#include "app/Utils/Common/nsViewControllerBackground.h"

namespace hxapp {

appkit::NSView* LoginViewController::loadView() {
    return new appkit::NSView(appkit::NSMakeRect(0, 0, 375, 812));
}

void LoginViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
}

}  // namespace hxapp

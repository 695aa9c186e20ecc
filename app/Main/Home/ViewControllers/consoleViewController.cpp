#include "app/Main/Home/ViewControllers/consoleViewController.h"

#include "app/Utils/Common/nsViewControllerBackground.h"

namespace hxapp {

using namespace appkit;

NSView* ConsoleViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

void ConsoleViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
    coverView = new NSView(view()->bounds());  // owned by the screen's view
    coverView->setHiddenView(true);
    view()->addSubview(coverView);
}

}  // namespace hxapp

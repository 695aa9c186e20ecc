#pragma once
// The main screen of a signed-in user. This form is the screen's empty background; the console and
// the tab bar follow.

#include "app/Utils/Common/viewController.h"

namespace hxapp {

class MainViewController : public ViewController {
protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;
};

}  // namespace hxapp

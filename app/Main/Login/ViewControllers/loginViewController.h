#pragma once
// The account sign-in screen. This form is the screen's empty background; the account form follows.

#include "app/Utils/Common/viewController.h"

namespace hxapp {

class LoginViewController : public ViewController {
protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;
};

}  // namespace hxapp

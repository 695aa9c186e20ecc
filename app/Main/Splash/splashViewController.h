#pragma once
// The first content of the window: the application's dark background, and nothing on it yet.

#include "app/Utils/Common/viewController.h"

namespace hxapp {

class SplashViewController : public ViewController {
public:
    SplashViewController() = default;

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;
};

}  // namespace hxapp

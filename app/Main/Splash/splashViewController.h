#pragma once
// The first content of the window: the logo on two glows. When it appears it routes on: to the main
// screen when the cached sign-in still holds, otherwise to the sign-in screen.

#include <cstdint>
#include <memory>

#include "app/Utils/Common/viewController.h"
#include "platform/appkit/nsImageView.h"

namespace hxapp {

class SplashViewController : public ViewController,
                             public std::enable_shared_from_this<SplashViewController> {
public:
    static constexpr double kLoginDelaySeconds = 0.8;

    SplashViewController();
    ~SplashViewController() override;

    // Created with the screen; they belong to its view once it is loaded.
    appkit::NSImageView* const glowOuterView;
    appkit::NSImageView* const glowInnerView;
    appkit::NSImageView* const logoView;

    void checkLoginState();
    void viewDidAppear() override { checkLoginState(); }

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;

private:
    bool imagesPlaced_ = false;
};

}  // namespace hxapp

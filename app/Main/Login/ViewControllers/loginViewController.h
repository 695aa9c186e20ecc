#pragma once
// The account sign-in screen: phone number and password, the sign-in request, then the user
// information and the main screen. The enterprise sign-in slides in over it as a child screen.

#include "app/Main/Login/ViewControllers/loginScreen.h"

namespace hxapp {

class LoginViewController : public LoginScreen {
public:
    LoginViewController();

    // Set once the view is loaded; they belong to the screen's view.
    appkit::NSImageView* topBgImageView = nullptr;
    appkit::NSTextField* enterpriseLoginLabel = nullptr;

    void handleEnterpriseLogin();

protected:
    void addHeaderViews(appkit::NSView* view) override;
    void addViewsBelowButton(appkit::NSView* view) override;
    Constraints headerConstraints(appkit::NSView* view) override;
    Constraints constraintsBelowButton(appkit::NSView* view) override;
};

}  // namespace hxapp

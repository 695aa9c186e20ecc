#pragma once
// The enterprise sub-account sign-in: a child of the account sign-in screen that slides in over it
// from the right and out again on back. A sign-in continues like the account one.

#include "app/Main/Login/ViewControllers/loginScreen.h"
#include "platform/appkit/nsButton.h"

namespace hxapp {

class EnterpriseLoginViewController : public LoginScreen {
public:
    EnterpriseLoginViewController();

    // Set once the view is loaded; they belong to the screen's view.
    appkit::NSView* appBarView = nullptr;
    appkit::NSButton* backButton = nullptr;
    appkit::NSTextField* navTitleLabel = nullptr;

    void handleBack();

protected:
    void addHeaderViews(appkit::NSView* view) override;
    Constraints headerConstraints(appkit::NSView* view) override;
    Constraints constraintsBelowButton(appkit::NSView* view) override;
};

}  // namespace hxapp

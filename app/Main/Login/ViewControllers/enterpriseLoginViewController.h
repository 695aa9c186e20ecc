#pragma once
// The enterprise sub-account sign-in: a child of the account sign-in screen that slides in over it
// from the right and out again on back. A sign-in continues like the account one.

#include <memory>

#include "app/Main/Login/ViewControllers/loginButton.h"
#include "app/Main/Login/ViewControllers/loginInputView.h"
#include "app/Utils/Common/viewController.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsTextField.h"

namespace hxapp {

class EnterpriseLoginViewController : public ViewController,
                                      public std::enable_shared_from_this<EnterpriseLoginViewController> {
public:
    appkit::NSView* appBarView = nullptr;
    appkit::NSButton* backButton = nullptr;
    appkit::NSTextField* navTitleLabel = nullptr;
    appkit::NSImageView* logoIconView = nullptr;
    appkit::NSImageView* logoTextView = nullptr;
    LoginInputView* accountInputView = nullptr;
    LoginInputView* passwordInputView = nullptr;
    LoginButton* loginButton = nullptr;
    appkit::NSView* dividerLeftLine = nullptr;
    appkit::NSTextField* dividerLabel = nullptr;
    appkit::NSView* dividerRightLine = nullptr;
    appkit::NSTextField* footerLabel = nullptr;

    void updateLoginButtonState();
    void handleLogin();
    void handleBack();

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;

private:
    void setupUI();
    void setupSubviews();
};

}  // namespace hxapp

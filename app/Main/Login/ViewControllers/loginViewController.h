#pragma once
// The account sign-in screen: phone number and password, the sign-in request, then the user
// information and the main screen. The enterprise sign-in slides in over it as a child screen.

#include <memory>
#include <string>

#include "app/KRNetwork/hxHttpRequestManager.h"
#include "app/Main/Login/ViewControllers/loginButton.h"
#include "app/Main/Login/ViewControllers/loginInputView.h"
#include "app/Utils/Common/viewController.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsTextField.h"

namespace hxapp {

class LoginViewController : public ViewController, public std::enable_shared_from_this<LoginViewController> {
public:
    static constexpr double kSlideSeconds = 0.3;

    // Set once the view is loaded; they belong to the screen's view.
    appkit::NSImageView* topBgImageView = nullptr;
    appkit::NSImageView* logoIconView = nullptr;
    appkit::NSImageView* logoTextView = nullptr;
    LoginInputView* accountInputView = nullptr;
    LoginInputView* passwordInputView = nullptr;
    LoginButton* loginButton = nullptr;
    appkit::NSTextField* enterpriseLoginLabel = nullptr;
    appkit::NSView* dividerLeftLine = nullptr;
    appkit::NSTextField* dividerLabel = nullptr;
    appkit::NSView* dividerRightLine = nullptr;
    appkit::NSTextField* footerLabel = nullptr;

    void updateLoginButtonState();
    void handleLogin();
    void handleEnterpriseLogin();

    // Shared with the enterprise screen.
    static void setupBackground(appkit::NSViewController& screen);
    // Sends a sign-in request; the screen is kept alive until the answer is handled.
    static void requestLogin(const std::shared_ptr<appkit::NSViewController>& screen, const char* path,
                             const QJsonObject& parameters);
    static void handleLoginResponse(const std::shared_ptr<appkit::NSViewController>& screen,
                                    const HXIOSHttpResponse& response);
    static void handleUserInfoResult(bool success);
    // The divider with its text and the two-line notice at the bottom.
    static void addFooter(appkit::NSView* view, appkit::NSView*& leftLine, appkit::NSTextField*& label,
                          appkit::NSView*& rightLine, appkit::NSTextField*& footer);
    static void toast(const std::string& text);

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;

private:
    void setupUI();
    void setupSubviews();
};

}  // namespace hxapp

#pragma once
// What the two sign-in screens share: the dark background, the logo, the name and password fields,
// the sign-in button and the footer, the form's check and the request it sends. Each screen adds the
// views above the logo and below the button, and names its texts, check and request.

#include <QJsonObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/KRNetwork/hxHttpRequestManager.h"
#include "app/Main/Login/ViewControllers/loginButton.h"
#include "app/Main/Login/ViewControllers/loginInputView.h"
#include "app/Utils/Common/viewController.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsLayoutConstraint.h"
#include "platform/appkit/nsTextField.h"

namespace hxapp {

class LoginScreen : public ViewController, public std::enable_shared_from_this<LoginScreen> {
public:
    static constexpr double kSlideSeconds = 0.3;

    // Where the two screens differ in their form.
    struct Form {
        const char* accountPlaceholder;
        const char* passwordPlaceholder;
        std::optional<std::string> (*check)(const std::string& account, const std::string& password);
        const char* path;
        QJsonObject (*parameters)(const std::string& account, const std::string& password);
    };

    // Set once the view is loaded; they belong to the screen's view.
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

protected:
    using Constraints = std::vector<appkit::NSLayoutConstraint::Ptr>;

    static appkit::NSTextField* makeLabel(const std::string& text, appkit::NSColor color, double size,
                                          appkit::NSFontWeight weight = appkit::NSFontWeight::Regular);
    static appkit::NSImageView* makeImage(const std::string& name, appkit::NSImageScaling scaling);

    explicit LoginScreen(const Form& form) : form_(form) {}

    appkit::NSView* loadView() override;
    void viewDidLoad() override;

    // The screen's own views above the logo, and below the sign-in button.
    virtual void addHeaderViews(appkit::NSView* view) = 0;
    virtual void addViewsBelowButton(appkit::NSView*) {}
    // Their constraints; the views below the button place the divider as well.
    virtual Constraints headerConstraints(appkit::NSView* view) = 0;
    virtual Constraints constraintsBelowButton(appkit::NSView* view) = 0;

private:
    // Sends a sign-in request; the screen is kept alive until the answer is handled.
    static void requestLogin(const std::shared_ptr<appkit::NSViewController>& screen, const char* path,
                             const QJsonObject& parameters);
    static void handleLoginResponse(const std::shared_ptr<appkit::NSViewController>& screen,
                                    const HXIOSHttpResponse& response);
    static void handleUserInfoResult(bool success);
    static void toast(const std::string& text);

    void setupUI();
    void setupSubviews();
    // The divider with its text and the two-line notice at the bottom.
    void addFooter(appkit::NSView* view);

    Form form_;
};

}  // namespace hxapp

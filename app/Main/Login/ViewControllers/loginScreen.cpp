/*
 * Implements the shared sign-in screen. loadView creates a 375 by 812 root view, and viewDidLoad
 * paints it and calls setupUI. setupUI adds the views through setupSubviews, then activates one
 * batch made of the subclass header constraints, the shared block and the subclass constraints
 * below the button. The Form given at construction supplies the placeholders, the check, the path
 * and the parameter builder. Edits re-enable the button through updateLoginButtonState, and a tap
 * runs handleLogin. A sign-in that passes the check goes through requestLogin, handleLoginResponse
 * and handleUserInfoResult, which ends on the main screen and posts the login-status notification.
 */
#include "app/Main/Login/ViewControllers/loginScreen.h"

#include "app/Main/Login/ViewControllers/loginForm.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "platform/appkit/nsNotificationCenter.h"

namespace hxapp {

using namespace appkit;

namespace {

// A grey rule for the divider; its one-point height comes from the caller's constraints.
NSView* makeLine() {
    auto* line = new NSView;
    line->setWantsLayer(true);
    line->layer()->setBackgroundColor(colorWithHex("#2A353D", 1));
    line->setTranslatesAutoresizingMaskIntoConstraints(false);
    return line;
}

}  // namespace

NSTextField* LoginScreen::makeLabel(const std::string& text, NSColor color, double size, NSFontWeight weight) {
    auto* label = NSTextField::labelWithString(text);
    label->setTextColor(color);
    label->setFont(NSFont::systemFontOfSize(size, weight));
    label->setAlignment(NSTextAlignment::Center);
    return label;
}

NSImageView* LoginScreen::makeImage(const std::string& name, NSImageScaling scaling) {
    auto* view = new NSImageView;
    view->setImage(NSImage::imageNamed(name));
    view->setImageScaling(scaling);
    // Callers place images with constraints, so the autoresizing mask is turned off here.
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    return view;
}

NSView* LoginScreen::loadView() {
    // The root view starts at the same fixed size that the container's constraints enforce.
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

void LoginScreen::viewDidLoad() {
    // The base class runs first; setupUI then builds on view().
    ViewController::viewDidLoad();
    NSView* v = view();
    v->setWantsLayer(true);
    v->layer()->setBackgroundColor(colorWithHex("#000302", 1));
    setupUI();
}

void LoginScreen::toast(const std::string& text) {
    LMToastView::show(text, std::nullopt, NSColor::whiteColor(), nullptr, 2.0);
}

void LoginScreen::setupUI() {
    NSView* v = view();
    // The container holds no views. Its edge and size constraints pin the root view to 375 by 812,
    // and every other view is added to the root view instead.
    auto* container = new NSView;
    container->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(container);
    NSLayoutConstraint::activateConstraints({
        container->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        container->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        container->topAnchor().constraintEqualToAnchor(v->topAnchor()),
        container->bottomAnchor().constraintEqualToAnchor(v->bottomAnchor()),
        container->widthAnchor().constraintEqualToConstant(375),
        container->heightAnchor().constraintEqualToConstant(812),
    });
    // The subviews must exist before the constraints refer to them, and this includes the
    // subclass's header views added inside setupSubviews.
    setupSubviews();

    Constraints constraints = headerConstraints(v);
    // The icon's top is 178 points from the top. With a 68-point icon, a 2-point gap, 30-point
    // text and a 32-point gap, the account input starts at 310. The password input then starts at
    // 310 + 56 + 16 = 382, and the 54-point button at 382 + 56 + 32 = 470.
    const Constraints shared = {
        logoIconView->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        logoIconView->topAnchor().constraintEqualToAnchor(v->topAnchor(), 178),
        logoIconView->widthAnchor().constraintEqualToConstant(68),
        logoIconView->heightAnchor().constraintEqualToConstant(68),
        logoTextView->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        logoTextView->topAnchor().constraintEqualToAnchor(logoIconView->bottomAnchor(), 2),
        logoTextView->widthAnchor().constraintEqualToConstant(88),
        logoTextView->heightAnchor().constraintEqualToConstant(30),
        accountInputView->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor(), 24),
        accountInputView->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor(), -24),
        accountInputView->topAnchor().constraintEqualToAnchor(logoTextView->bottomAnchor(), 32),
        accountInputView->heightAnchor().constraintEqualToConstant(56),
        passwordInputView->leadingAnchor().constraintEqualToAnchor(accountInputView->leadingAnchor()),
        passwordInputView->trailingAnchor().constraintEqualToAnchor(accountInputView->trailingAnchor()),
        passwordInputView->topAnchor().constraintEqualToAnchor(accountInputView->bottomAnchor(), 16),
        passwordInputView->heightAnchor().constraintEqualToConstant(56),
        loginButton->leadingAnchor().constraintEqualToAnchor(accountInputView->leadingAnchor()),
        loginButton->trailingAnchor().constraintEqualToAnchor(accountInputView->trailingAnchor()),
        loginButton->topAnchor().constraintEqualToAnchor(passwordInputView->bottomAnchor(), 32),
        loginButton->heightAnchor().constraintEqualToConstant(54),
    };
    constraints.insert(constraints.end(), shared.begin(), shared.end());
    // addFooter fixes only the divider label's horizontal centre, so these subclass constraints
    // must also give it a vertical position.
    const Constraints below = constraintsBelowButton(v);
    constraints.insert(constraints.end(), below.begin(), below.end());
    // All three groups are activated in one call, after every view they name has been added.
    NSLayoutConstraint::activateConstraints(constraints);
}

void LoginScreen::addFooter(NSView* v) {
    // The lines are added before the label but placed against it. Each one runs from the 24-point
    // margin to 8 points from the label, so the label's width sets their length.
    dividerLeftLine = makeLine();
    v->addSubview(dividerLeftLine);
    dividerLabel = makeLabel("本产品由 Lumora 提供技术支持", colorWithHex("#2A353D", 1), 12);
    v->addSubview(dividerLabel);
    dividerRightLine = makeLine();
    v->addSubview(dividerRightLine);
    footerLabel = makeLabel("请使用 Lumora 平台账号与密码完成身份验证\n在完成身份认证前，您不能使用公司内部网络",
                            colorWithHex("#6D7082", 0.6), 12);
    // A preferred width of 375 - 48 = 327 points, the root width minus both 24-point margins, lets
    // the two lines wrap inside the side constraints.
    footerLabel->setMaximumNumberOfLines(2);
    footerLabel->setPreferredMaxLayoutWidth(375 - 48);
    v->addSubview(footerLabel);
    // The notice sits 50 points above the bottom edge, and nothing here ties the divider to it
    // vertically.
    NSLayoutConstraint::activateConstraints({
        dividerLabel->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        dividerLeftLine->centerYAnchor().constraintEqualToAnchor(dividerLabel->centerYAnchor()),
        dividerLeftLine->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor(), 24),
        dividerLeftLine->trailingAnchor().constraintEqualToAnchor(dividerLabel->leadingAnchor(), -8),
        dividerLeftLine->heightAnchor().constraintEqualToConstant(1),
        dividerRightLine->centerYAnchor().constraintEqualToAnchor(dividerLabel->centerYAnchor()),
        dividerRightLine->leadingAnchor().constraintEqualToAnchor(dividerLabel->trailingAnchor(), 8),
        dividerRightLine->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor(), -24),
        dividerRightLine->heightAnchor().constraintEqualToConstant(1),
        footerLabel->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor(), 24),
        footerLabel->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor(), -24),
        footerLabel->bottomAnchor().constraintEqualToAnchor(v->bottomAnchor(), -50),
    });
}

void LoginScreen::setupSubviews() {
    NSView* v = view();
    // weak_from_this is empty unless a shared_ptr owns the screen. The callbacks hold only this
    // weak pointer, so they do nothing once the screen is gone and do not keep it alive.
    std::weak_ptr<LoginScreen> weak = weak_from_this();

    // Header views are added before any shared view exists, so a header can only relate to the
    // shared views through headerConstraints.
    addHeaderViews(v);
    logoIconView = makeImage("login_logo_icon", NSImageScaling::ProportionallyUpOrDown);
    v->addSubview(logoIconView);
    logoTextView = makeImage("login_logo_text", NSImageScaling::ProportionallyUpOrDown);
    v->addSubview(logoTextView);

    // One handler serves both inputs, so an edit in either one recomputes the button from both
    // texts.
    auto changed = [weak] {
        if (auto self = weak.lock()) self->updateLoginButtonState();
    };
    accountInputView = new LoginInputView(false);
    accountInputView->setTranslatesAutoresizingMaskIntoConstraints(false);
    accountInputView->setPlaceholder(form_.accountPlaceholder);
    accountInputView->onTextChange = changed;
    v->addSubview(accountInputView);

    passwordInputView = new LoginInputView(true);
    passwordInputView->setTranslatesAutoresizingMaskIntoConstraints(false);
    passwordInputView->setPlaceholder(form_.passwordPlaceholder);
    passwordInputView->onTextChange = changed;
    v->addSubview(passwordInputView);

    loginButton = new LoginButton;
    loginButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The button starts disabled because both inputs start empty, which is what
    // updateLoginButtonState would compute.
    loginButton->setEnabled(false);
    loginButton->onTap = [weak] {
        if (auto self = weak.lock()) self->handleLogin();
    };
    v->addSubview(loginButton);

    addViewsBelowButton(v);
    addFooter(v);
}

void LoginScreen::updateLoginButtonState() {
    // This returns when the button has not been created yet.
    if (!loginButton) return;
    // Only emptiness enables the button, and the format checks wait for the tap. For example, the
    // account "12" with any password enables it, and the tap then shows the account toast.
    loginButton->setEnabled(!accountInputView->text().empty() && !passwordInputView->text().empty());
}

void LoginScreen::handleLogin() {
    std::string account = accountInputView->text();
    std::string password = passwordInputView->text();
    // A failed check shows its toast and sends nothing.
    if (auto failure = form_.check(account, password)) return toast(*failure);
    // shared_from_this needs the same shared_ptr ownership as the weak callbacks; here a strong
    // pointer goes into the request.
    requestLogin(shared_from_this(), form_.path, form_.parameters(account, password));
}

void LoginScreen::requestLogin(const std::shared_ptr<NSViewController>& screen, const char* path,
                               const QJsonObject& parameters) {
    // The loading HUD stays up until handleLoginResponse hides it.
    LMProgressHUD::showLoading(LoginForm::kLoadingText);
    // The request log masks the password; the transfer is TLS with verification.
    LMHttpRequestManager::shared().send(
        HXHttpRequestManager::kMethodPost, path, parameters, std::nullopt, 1,
        [screen](const HXIOSHttpResponse& response) { handleLoginResponse(screen, response); });
}

void LoginScreen::handleLoginResponse(const std::shared_ptr<NSViewController>& screen,
                                      const HXIOSHttpResponse& response) {
    // The HUD is hidden before any error or success is shown.
    LMProgressHUD::hide();
    // A failed answer shows the server's message when there is an error object, and the general
    // failure otherwise.
    if (!response.success) return LMProgressHUD::showError(LoginForm::failureText(response));
    auto token = LoginForm::token(response);
    // A successful answer without a string token counts as a failure, and no user info is
    // requested.
    if (!token) return LMProgressHUD::showError(LoginForm::kFailedText);
    // Only the success flag of the user-info fetch decides what happens next.
    LMLoginManager::getUserInfo(*token, [screen](bool success) { handleUserInfoResult(success); });
}

void LoginScreen::handleUserInfoResult(bool success) {
    if (!success) return LMProgressHUD::showError(LoginForm::kFailedText);
    LMProgressHUD::showSuccess(LoginForm::kSucceededText);
    // The main view controller is shown before the login-status notification is posted, so
    // observers run after the switch.
    LMLoginManager::showMainViewController();
    NSNotificationCenter::defaultCenter().postNotificationName(
        LMLoginManager::kLoginStatusChangedNotification);
}

}  // namespace hxapp

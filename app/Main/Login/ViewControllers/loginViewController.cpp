#include "app/Main/Login/ViewControllers/loginViewController.h"

#include "app/Main/Login/ViewControllers/enterpriseLoginViewController.h"
#include "app/Main/Login/ViewControllers/loginForm.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "platform/appkit/nsAnimationContext.h"
#include "platform/appkit/nsNotificationCenter.h"

namespace hxapp {

using namespace appkit;

namespace {

NSTextField* makeLabel(const std::string& text, NSColor color, double size,
                       NSFontWeight weight = NSFontWeight::Regular) {
    auto* label = NSTextField::labelWithString(text);
    label->setTextColor(color);
    label->setFont(NSFont::systemFontOfSize(size, weight));
    label->setAlignment(NSTextAlignment::Center);
    return label;
}

NSImageView* makeImage(const std::string& name, NSImageScaling scaling) {
    auto* view = new NSImageView;
    view->setImage(NSImage::imageNamed(name));
    view->setImageScaling(scaling);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    return view;
}

NSView* makeLine() {
    auto* line = new NSView;
    line->setWantsLayer(true);
    line->layer()->setBackgroundColor(colorWithHex("#2A353D", 1));
    line->setTranslatesAutoresizingMaskIntoConstraints(false);
    return line;
}

}  // namespace

NSView* LoginViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

void LoginViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackground(*this);
    setupUI();
}

void LoginViewController::setupBackground(NSViewController& screen) {
    NSView* view = screen.view();
    view->setWantsLayer(true);
    view->layer()->setBackgroundColor(colorWithHex("#000302", 1));
}

void LoginViewController::toast(const std::string& text) {
    LMToastView::show(text, std::nullopt, NSColor::whiteColor(), nullptr, 2.0);
}

void LoginViewController::setupUI() {
    NSView* v = view();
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
    setupSubviews();

    NSLayoutConstraint::activateConstraints({
        topBgImageView->topAnchor().constraintEqualToAnchor(v->topAnchor()),
        topBgImageView->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        topBgImageView->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        topBgImageView->heightAnchor().constraintEqualToAnchor(v->heightAnchor(), 0.65, 0),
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
        enterpriseLoginLabel->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        enterpriseLoginLabel->topAnchor().constraintEqualToAnchor(loginButton->bottomAnchor(), 16),
        dividerLabel->topAnchor().constraintEqualToAnchor(enterpriseLoginLabel->bottomAnchor(), 138),
    });
}

void LoginViewController::addFooter(NSView* v, NSView*& leftLine, NSTextField*& label, NSView*& rightLine,
                                    NSTextField*& footer) {
    leftLine = makeLine();
    v->addSubview(leftLine);
    label = makeLabel("本产品由 Lumora 提供技术支持", colorWithHex("#2A353D", 1), 12);
    v->addSubview(label);
    rightLine = makeLine();
    v->addSubview(rightLine);
    footer = makeLabel("请使用 Lumora 平台账号与密码完成身份验证\n在完成身份认证前，您不能使用公司内部网络",
                       colorWithHex("#6D7082", 0.6), 12);
    footer->setMaximumNumberOfLines(2);
    footer->setPreferredMaxLayoutWidth(375 - 48);
    v->addSubview(footer);
    NSLayoutConstraint::activateConstraints({
        label->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        leftLine->centerYAnchor().constraintEqualToAnchor(label->centerYAnchor()),
        leftLine->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor(), 24),
        leftLine->trailingAnchor().constraintEqualToAnchor(label->leadingAnchor(), -8),
        leftLine->heightAnchor().constraintEqualToConstant(1),
        rightLine->centerYAnchor().constraintEqualToAnchor(label->centerYAnchor()),
        rightLine->leadingAnchor().constraintEqualToAnchor(label->trailingAnchor(), 8),
        rightLine->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor(), -24),
        rightLine->heightAnchor().constraintEqualToConstant(1),
        footer->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor(), 24),
        footer->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor(), -24),
        footer->bottomAnchor().constraintEqualToAnchor(v->bottomAnchor(), -50),
    });
}

void LoginViewController::setupSubviews() {
    NSView* v = view();
    std::weak_ptr<LoginViewController> weak = weak_from_this();

    topBgImageView = makeImage("login_bg_top", NSImageScaling::AxesIndependently);
    v->addSubview(topBgImageView);
    logoIconView = makeImage("login_logo_icon", NSImageScaling::ProportionallyUpOrDown);
    v->addSubview(logoIconView);
    logoTextView = makeImage("login_logo_text", NSImageScaling::ProportionallyUpOrDown);
    v->addSubview(logoTextView);

    accountInputView = new LoginInputView(false);
    accountInputView->setTranslatesAutoresizingMaskIntoConstraints(false);
    accountInputView->setPlaceholder("Lumora 平台账号");
    accountInputView->onTextChange = [weak] {
        if (auto self = weak.lock()) self->updateLoginButtonState();
    };
    v->addSubview(accountInputView);

    passwordInputView = new LoginInputView(true);
    passwordInputView->setTranslatesAutoresizingMaskIntoConstraints(false);
    passwordInputView->setPlaceholder("密码");
    passwordInputView->onTextChange = accountInputView->onTextChange;
    v->addSubview(passwordInputView);

    loginButton = new LoginButton;
    loginButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    loginButton->setEnabled(false);
    loginButton->onTap = [weak] {
        if (auto self = weak.lock()) self->handleLogin();
    };
    v->addSubview(loginButton);

    enterpriseLoginLabel = makeLabel("企业账号登录", colorWithHex("#0BC36B", 1), 14);
    enterpriseLoginLabel->addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([weak](auto&) {
        if (auto self = weak.lock()) self->handleEnterpriseLogin();
    }));
    v->addSubview(enterpriseLoginLabel);

    addFooter(v, dividerLeftLine, dividerLabel, dividerRightLine, footerLabel);
}

void LoginViewController::updateLoginButtonState() {
    if (!loginButton) return;
    loginButton->setEnabled(!accountInputView->text().empty() && !passwordInputView->text().empty());
}

void LoginViewController::handleLogin() {
    std::string phone = accountInputView->text();
    std::string password = passwordInputView->text();
    if (auto failure = LoginForm::checkAccount(phone, password)) return toast(*failure);
    requestLogin(shared_from_this(), LoginForm::kAccountLoginPath,
                 LoginForm::accountParameters(phone, password));
}

void LoginViewController::requestLogin(const std::shared_ptr<NSViewController>& screen, const char* path,
                                       const QJsonObject& parameters) {
    LMProgressHUD::showLoading(LoginForm::kLoadingText);
    // The request log masks the password; the transfer is TLS with verification.
    LMHttpRequestManager::shared().send(
        HXHttpRequestManager::kMethodPost, path, parameters, std::nullopt, 1,
        [screen](const HXIOSHttpResponse& response) { handleLoginResponse(screen, response); });
}

void LoginViewController::handleLoginResponse(const std::shared_ptr<NSViewController>& screen,
                                              const HXIOSHttpResponse& response) {
    LMProgressHUD::hide();
    if (!response.success) return LMProgressHUD::showError(LoginForm::failureText(response));
    auto token = LoginForm::token(response);
    if (!token) return LMProgressHUD::showError(LoginForm::kFailedText);
    LMLoginManager::getUserInfo(*token, [screen](bool success) { handleUserInfoResult(success); });
}

void LoginViewController::handleUserInfoResult(bool success) {
    if (!success) return LMProgressHUD::showError(LoginForm::kFailedText);
    LMProgressHUD::showSuccess(LoginForm::kSucceededText);
    LMLoginManager::showMainViewController();
    NSNotificationCenter::defaultCenter().postNotificationName(
        LMLoginManager::kLoginStatusChangedNotification);
}

void LoginViewController::handleEnterpriseLogin() {
    for (const auto& child : childViewControllers())
        if (std::dynamic_pointer_cast<EnterpriseLoginViewController>(child)) return;
    auto enterprise = std::make_shared<EnterpriseLoginViewController>();
    addChildViewController(enterprise);
    NSRect b = view()->bounds();
    double w = b.size.width, h = b.size.height;
    NSView* child = enterprise->view();
    child->setFrame(NSMakeRect(w, 0, w, h));
    view()->addSubview(child);
    NSAnimationContext::runAnimationGroup([child, w, h](NSAnimationContext& context) {
        context.duration = kSlideSeconds;
        context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
        child->animator().setFrame(NSMakeRect(0, 0, w, h));
    });
}

}  // namespace hxapp

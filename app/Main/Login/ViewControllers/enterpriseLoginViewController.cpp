#include "app/Main/Login/ViewControllers/enterpriseLoginViewController.h"

#include "app/Main/Login/ViewControllers/loginForm.h"
#include "app/Main/Login/ViewControllers/loginViewController.h"
#include "app/Services/nsColorHex.h"
#include "platform/appkit/nsAnimationContext.h"

namespace hxapp {

using namespace appkit;

namespace {
NSImageView* makeImage(const std::string& name) {
    auto* view = new NSImageView;
    view->setImage(NSImage::imageNamed(name));
    view->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    return view;
}
}  // namespace

NSView* EnterpriseLoginViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

void EnterpriseLoginViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    LoginViewController::setupBackground(*this);
    setupUI();
}

void EnterpriseLoginViewController::setupUI() {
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
        appBarView->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        appBarView->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        appBarView->topAnchor().constraintEqualToAnchor(v->topAnchor(), 34),
        appBarView->heightAnchor().constraintEqualToConstant(56),
        backButton->leadingAnchor().constraintEqualToAnchor(appBarView->leadingAnchor(), 20),
        backButton->centerYAnchor().constraintEqualToAnchor(appBarView->centerYAnchor()),
        backButton->widthAnchor().constraintEqualToConstant(15),
        backButton->heightAnchor().constraintEqualToConstant(15),
        navTitleLabel->centerXAnchor().constraintEqualToAnchor(appBarView->centerXAnchor()),
        navTitleLabel->centerYAnchor().constraintEqualToAnchor(appBarView->centerYAnchor()),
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
        dividerLabel->topAnchor().constraintEqualToAnchor(v->topAnchor(), 698),
    });
}

void EnterpriseLoginViewController::setupSubviews() {
    NSView* v = view();
    std::weak_ptr<EnterpriseLoginViewController> weak = weak_from_this();

    appBarView = new NSView;
    appBarView->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(appBarView);

    backButton = new NSButton;
    backButton->setBordered(false);
    backButton->setImage(NSImage::imageNamed("login_back_icon"));
    backButton->setTitle("");
    backButton->setAction([weak](NSButton&) {
        if (auto self = weak.lock()) self->handleBack();
    });
    backButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    appBarView->addSubview(backButton);

    navTitleLabel = NSTextField::labelWithString("企业账号登录");
    navTitleLabel->setTextColor(NSColor::whiteColor());
    navTitleLabel->setFont(NSFont::systemFontOfSize(16, NSFontWeight::Medium));
    navTitleLabel->setAlignment(NSTextAlignment::Center);
    appBarView->addSubview(navTitleLabel);

    logoIconView = makeImage("login_logo_icon");
    v->addSubview(logoIconView);
    logoTextView = makeImage("login_logo_text");
    v->addSubview(logoTextView);

    auto changed = [weak] {
        if (auto self = weak.lock()) self->updateLoginButtonState();
    };
    accountInputView = new LoginInputView(false);
    accountInputView->setTranslatesAutoresizingMaskIntoConstraints(false);
    accountInputView->setPlaceholder("请输入您的子账号用户名");
    accountInputView->onTextChange = changed;
    v->addSubview(accountInputView);

    passwordInputView = new LoginInputView(true);
    passwordInputView->setTranslatesAutoresizingMaskIntoConstraints(false);
    passwordInputView->setPlaceholder("请输入您的密码");
    passwordInputView->onTextChange = changed;
    v->addSubview(passwordInputView);

    loginButton = new LoginButton;
    loginButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    loginButton->setEnabled(false);
    loginButton->onTap = [weak] {
        if (auto self = weak.lock()) self->handleLogin();
    };
    v->addSubview(loginButton);

    LoginViewController::addFooter(v, dividerLeftLine, dividerLabel, dividerRightLine, footerLabel);
}

void EnterpriseLoginViewController::updateLoginButtonState() {
    if (!loginButton) return;
    loginButton->setEnabled(!accountInputView->text().empty() && !passwordInputView->text().empty());
}

void EnterpriseLoginViewController::handleLogin() {
    std::string userName = accountInputView->text();
    std::string password = passwordInputView->text();
    if (auto failure = LoginForm::checkEnterprise(userName, password))
        return LoginViewController::toast(*failure);
    LoginViewController::requestLogin(shared_from_this(), LoginForm::kEnterpriseLoginPath,
                                      LoginForm::enterpriseParameters(userName, password));
}

void EnterpriseLoginViewController::handleBack() {
    NSViewController* parent = parentViewController();
    if (!parent) return;
    double w = parent->view()->bounds().size.width;
    NSView* own = view();
    NSRect frame = own->frame();
    std::weak_ptr<EnterpriseLoginViewController> weak = weak_from_this();
    NSAnimationContext::runAnimationGroup(
        [own, w, frame](NSAnimationContext& context) {
            context.duration = LoginViewController::kSlideSeconds;
            context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
            own->animator().setFrame(NSMakeRect(w, 0, frame.size.width, frame.size.height));
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->isViewLoaded()) self->view()->removeFromSuperview();
            self->removeFromParentViewController();
        });
}

}  // namespace hxapp

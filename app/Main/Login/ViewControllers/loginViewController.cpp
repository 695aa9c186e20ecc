/*
 * Builds the account sign-in screen on top of LoginScreen: a header image, plus a clickable label
 * under the login button that opens the enterprise sign-in. LoginScreen calls the add-views hooks
 * and the matching constraint hooks. The views created in the add hooks must exist before their
 * constraint hooks read them.
 */
#include "app/Main/Login/ViewControllers/loginViewController.h"

#include "app/Main/Login/ViewControllers/enterpriseLoginViewController.h"
#include "app/Main/Login/ViewControllers/loginForm.h"
#include "app/Services/nsColorHex.h"
#include "platform/appkit/nsAnimationContext.h"

namespace hxapp {

using namespace appkit;

// Passes LoginScreen the two field texts, the LoginForm check, the request path and the parameter
// builder it uses for sign-in.
LoginViewController::LoginViewController()
    : LoginScreen({"Lumora 平台账号", "密码", &LoginForm::checkAccount, LoginForm::kAccountLoginPath,
                   &LoginForm::accountParameters}) {}

void LoginViewController::addHeaderViews(NSView* v) {
    topBgImageView = makeImage("login_bg_top", NSImageScaling::AxesIndependently);
    v->addSubview(topBgImageView);
}

void LoginViewController::addViewsBelowButton(NSView* v) {
    // A weak pointer keeps the label's click handler from holding the screen alive. After the
    // screen is gone, a click does nothing.
    std::weak_ptr<LoginScreen> weak = weak_from_this();
    enterpriseLoginLabel = makeLabel("企业账号登录", colorWithHex("#0BC36B", 1), 14);
    enterpriseLoginLabel->addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([weak](auto&) {
        // The cast holds because the weak pointer came from this LoginViewController.
        if (auto self = weak.lock()) std::static_pointer_cast<LoginViewController>(self)->handleEnterpriseLogin();
    }));
    v->addSubview(enterpriseLoginLabel);
}

LoginScreen::Constraints LoginViewController::headerConstraints(NSView* v) {
    return {
        topBgImageView->topAnchor().constraintEqualToAnchor(v->topAnchor()),
        topBgImageView->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        topBgImageView->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        topBgImageView->heightAnchor().constraintEqualToAnchor(v->heightAnchor(), 0.65, 0),
    };
}

LoginScreen::Constraints LoginViewController::constraintsBelowButton(NSView* v) {
    return {
        enterpriseLoginLabel->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        enterpriseLoginLabel->topAnchor().constraintEqualToAnchor(loginButton->bottomAnchor(), 16),
        dividerLabel->topAnchor().constraintEqualToAnchor(enterpriseLoginLabel->bottomAnchor(), 138),
    };
}

void LoginViewController::handleEnterpriseLogin() {
    // An enterprise child already present means the screen is open or still sliding in, so
    // repeated clicks add nothing.
    for (const auto& child : childViewControllers())
        if (std::dynamic_pointer_cast<EnterpriseLoginViewController>(child)) return;
    auto enterprise = std::make_shared<EnterpriseLoginViewController>();
    addChildViewController(enterprise);
    NSRect b = view()->bounds();
    double w = b.size.width, h = b.size.height;
    NSView* child = enterprise->view();
    // Starts one full width to the right, just off screen. In a view 375 wide, the child begins at
    // x 375 and slides to 0.
    child->setFrame(NSMakeRect(w, 0, w, h));
    view()->addSubview(child);
    NSAnimationContext::runAnimationGroup([child, w, h](NSAnimationContext& context) {
        context.duration = kSlideSeconds;
        context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
        child->animator().setFrame(NSMakeRect(0, 0, w, h));
    });
}

}  // namespace hxapp

/*
 * Sets up the enterprise sub-account login screen. It gives LoginScreen the placeholder texts, the
 * check function, the login path and the parameter builder. It adds a top bar with a back button
 * and a centred title. When back is pressed, the screen slides off to the right and removes
 * itself. headerConstraints uses the views that addHeaderViews creates, so it must run after it.
 */
#include "app/Main/Login/ViewControllers/enterpriseLoginViewController.h"

#include "app/Main/Login/ViewControllers/loginForm.h"
#include "platform/appkit/nsAnimationContext.h"

namespace hxapp {

using namespace appkit;

EnterpriseLoginViewController::EnterpriseLoginViewController()
    : LoginScreen({"请输入您的子账号用户名", "请输入您的密码", &LoginForm::checkEnterprise,
                   LoginForm::kEnterpriseLoginPath, &LoginForm::enterpriseParameters}) {}

void EnterpriseLoginViewController::addHeaderViews(NSView* v) {
    // A weak pointer keeps the button action from holding the screen alive; once the screen is
    // gone, a press does nothing.
    std::weak_ptr<LoginScreen> weak = weak_from_this();
    appBarView = new NSView;
    appBarView->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(appBarView);

    backButton = new NSButton;
    backButton->setBordered(false);
    backButton->setImage(NSImage::imageNamed("login_back_icon"));
    backButton->setTitle("");
    backButton->setAction([weak](NSButton&) {
        // The cast holds because the weak pointer was taken from this
        // EnterpriseLoginViewController.
        if (auto self = weak.lock()) std::static_pointer_cast<EnterpriseLoginViewController>(self)->handleBack();
    });
    backButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    appBarView->addSubview(backButton);

    navTitleLabel = makeLabel("企业账号登录", NSColor::whiteColor(), 16, NSFontWeight::Medium);
    appBarView->addSubview(navTitleLabel);
}

LoginScreen::Constraints EnterpriseLoginViewController::headerConstraints(NSView* v) {
    // The bar sits 34 below the top and is 56 tall. The back button is 15 by 15, 20 in from the
    // left, and centred vertically in the bar.
    return {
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
    };
}

LoginScreen::Constraints EnterpriseLoginViewController::constraintsBelowButton(NSView* v) {
    // The divider is pinned at a fixed 698 from the top of the view.
    return {dividerLabel->topAnchor().constraintEqualToAnchor(v->topAnchor(), 698)};
}

void EnterpriseLoginViewController::handleBack() {
    NSViewController* parent = parentViewController();
    // Without a parent there is no width to slide past, so back does nothing.
    if (!parent) return;
    double w = parent->view()->bounds().size.width;
    NSView* own = view();
    NSRect frame = own->frame();
    std::weak_ptr<LoginScreen> weak = weak_from_this();
    NSAnimationContext::runAnimationGroup(
        [own, w, frame](NSAnimationContext& context) {
            context.duration = kSlideSeconds;
            context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
            // The view keeps its size and moves to x equal to the parent's width and y 0. For
            // example, a parent 400 wide puts the origin at (400, 0), just past the right edge.
            own->animator().setFrame(NSMakeRect(w, 0, frame.size.width, frame.size.height));
        },
        [weak] {
            // Once the slide ends, the view is taken out and the screen leaves its parent, but
            // only if the screen still exists.
            auto self = weak.lock();
            if (!self) return;
            if (self->isViewLoaded()) self->view()->removeFromSuperview();
            self->removeFromParentViewController();
        });
}

}  // namespace hxapp

/*
 * Shows the splash screen and decides where to go next. The three image views are made in the
 * constructor and owned by it until viewDidLoad places them, after which the destructor leaves
 * them to the view. Every viewDidAppear runs checkLoginState, which sends a signed-out user to
 * sign-in after a short delay, and otherwise refreshes the user info before choosing the main
 * screen or sign-in.
 */
#include "app/Main/Splash/splashViewController.h"

#include "app/Main/Login/ViewControllers/loginViewController.h"
#include "app/Main/Splash/mainViewController.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Utils/Common/nsViewControllerBackground.h"
#include "app/appDelegate.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsApplication.h"

namespace hxapp {

using namespace appkit;

namespace {
// Returns a new image view ready for constraints; the caller takes ownership.
NSImageView* makeImage(const char* name, NSImageScaling scaling) {
    auto* view = new NSImageView;
    view->setImage(NSImage::imageNamed(name));
    view->setImageScaling(scaling);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    return view;
}
}  // namespace

SplashViewController::SplashViewController()
    : glowOuterView(makeImage("splash_glow_outer", NSImageScaling::AxesIndependently)),
      glowInnerView(makeImage("splash_glow_inner", NSImageScaling::AxesIndependently)),
      logoView(makeImage("splash_logo", NSImageScaling::ProportionallyUpOrDown)) {}

// After viewDidLoad the views are subviews, so deleting them here would free views the hierarchy
// still holds.
SplashViewController::~SplashViewController() {
    // Never placed: still ours.
    if (!imagesPlaced_) {
        delete glowOuterView;
        delete glowInnerView;
        delete logoView;
    }
}

NSView* SplashViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

// The backdrop pins the view to 375 by 812. On that size the outer glow is 375 by 0.57×812 ≈ 463
// and sits 30 points above centre; the inner glow is 0.55×375 ≈ 206 wide and 0.55 of that ≈ 113
// high.
void SplashViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
    NSView* v = view();
    auto* backdrop = new NSView;
    backdrop->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(backdrop);
    v->addSubview(glowOuterView);
    v->addSubview(glowInnerView);
    v->addSubview(logoView);
    // Set right after the views become subviews, which is the point where ownership passes to the
    // view.
    imagesPlaced_ = true;
    NSLayoutConstraint::activateConstraints({
        backdrop->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        backdrop->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        backdrop->topAnchor().constraintEqualToAnchor(v->topAnchor()),
        backdrop->bottomAnchor().constraintEqualToAnchor(v->bottomAnchor()),
        backdrop->widthAnchor().constraintEqualToConstant(375),
        backdrop->heightAnchor().constraintEqualToConstant(812),
        glowOuterView->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        glowOuterView->centerYAnchor().constraintEqualToAnchor(v->centerYAnchor(), -30),
        glowOuterView->widthAnchor().constraintEqualToAnchor(v->widthAnchor()),
        glowOuterView->heightAnchor().constraintEqualToAnchor(v->heightAnchor(), 0.57, 0),
        glowInnerView->centerXAnchor().constraintEqualToAnchor(glowOuterView->centerXAnchor()),
        glowInnerView->centerYAnchor().constraintEqualToAnchor(glowOuterView->centerYAnchor()),
        glowInnerView->widthAnchor().constraintEqualToAnchor(v->widthAnchor(), 0.55, 0),
        glowInnerView->heightAnchor().constraintEqualToAnchor(glowInnerView->widthAnchor(), 0.55, 0),
        logoView->centerXAnchor().constraintEqualToAnchor(glowOuterView->centerXAnchor()),
        logoView->centerYAnchor().constraintEqualToAnchor(glowOuterView->centerYAnchor()),
        logoView->widthAnchor().constraintEqualToConstant(160),
        logoView->heightAnchor().constraintEqualToConstant(48),
    });
}

// Routes only when the application's delegate is an AppDelegate; otherwise it returns without
// changing screens.
void SplashViewController::checkLoginState() {
    if (!std::dynamic_pointer_cast<AppDelegate>(NSApplication::shared().delegate())) return;
    if (!LMUserManager::shared().isSignedIn()) {
        MainQueue::after(kLoginDelaySeconds,
                         [] { LMLoginManager::setRootViewController<LoginViewController>(); });
        return;
    }
    std::weak_ptr<SplashViewController> weak = weak_from_this();
    // The result is handled on the main queue. Success switches to the main screen only while this
    // splash still exists; failure clears the cached user and switches to sign-in whether or not
    // it does.
    LMLoginManager::getUserInfo(std::nullopt, [weak](bool success) {
        MainQueue::async([weak, success] {
            if (success) {
                if (weak.lock()) LMLoginManager::setRootViewController<MainViewController>();
                return;
            }
            LMUserManager::shared().clearUserInfo();
            LMLoginManager::setRootViewController<LoginViewController>();
        });
    });
}

}  // namespace hxapp

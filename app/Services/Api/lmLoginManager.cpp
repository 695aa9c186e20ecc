/*
 * Carries out session changes. getUserInfo fetches the user record with a credential through the
 * shared request manager and stores it in LMUserManager. logout stops acceleration, clears the
 * stored user, notifies observers and brings up the sign-in screen. Both screen switches are
 * queued on the main queue and go through setRootViewController.
 */
#include "app/Services/Api/lmLoginManager.h"

#include "app/Main/Login/ViewControllers/loginViewController.h"
#include "app/Main/Splash/mainViewController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/appDelegate.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsNotificationCenter.h"

namespace hxapp {

void LMLoginManager::getUserInfo(const std::optional<std::string>& credential,
                                 std::function<void(bool)> completion) {
    // A given credential wins even when it is empty: an empty string does not fall back to the
    // stored user's credential and ends with false.
    std::string used;
    if (credential) {
        used = *credential;
    } else if (const auto& user = LMUserManager::shared().userInfo) {
        used = user->login_credential;
    }
    if (used.empty()) {
        if (completion) completion(false);
        return;
    }
    LMHttpRequestManager::shared().send(
        HXHttpRequestManager::kMethodGet, kUserInfoPath, std::nullopt,
        HXHttpRequestManager::Headers{{"Authorization", used}}, 0,
        [used, completion = std::move(completion)](const HXIOSHttpResponse& response) {
            if (!response.success) {
                if (completion) completion(false);
                return;
            }
            // The record is the "data" member. A missing result or member gives an undefined
            // value, which saveUserInfo stores as a user with no cache.
            QJsonValue data = response.result ? response.result->value("data") : QJsonValue();
            // The credential used is written into the record, so later requests send it as the
            // signed-in user's.
            LMUserManager::shared().saveUserInfo(data, used);
            if (completion) completion(true);
        });
}

void LMLoginManager::logout() {
    auto& users = LMUserManager::shared();
    // Nothing happens unless a user with a uid is signed in, so a second 401 after sign-out does
    // not switch screens again.
    if (!users.isSignedIn()) return;
    auto& accelerator = AcceleratorProcessManager::shared();
    if (accelerator.status == EAcceleratorStatus::on)
        accelerator.stopAccelerationForLogout();
    else
        // The engine may carry a run the console shows off (after a lost channel): it ends with the
        // session rather than coming back behind the sign-in screen.
        accelerator.stopRunLeftRunning();
    // The user is cleared before the notification is posted, so observers already see the
    // signed-out state.
    users.clearUserInfo();
    appkit::NSNotificationCenter::defaultCenter().postNotificationName(kLoginStatusChangedNotification);
    // Queued rather than run at once, so the switch happens after the work already on the main
    // queue.
    appkit::MainQueue::async([] { setRootViewController<LoginViewController>(); });
}

void LMLoginManager::showMainViewController() {
    appkit::MainQueue::async([] { setRootViewController<MainViewController>(); });
}

void LMLoginManager::setRootViewController(
    const std::function<std::shared_ptr<appkit::NSViewController>()>& makeScreen) {
    // Acts only when the delegate is an AppDelegate; otherwise makeScreen is not called at all.
    if (!std::dynamic_pointer_cast<AppDelegate>(appkit::NSApplication::shared().delegate())) return;
    auto window = AppDelegate::getMainWindow();
    AppDelegate::setRootViewController(makeScreen(), *window);
}

}  // namespace hxapp

#pragma once
// Sign-in and sign-out: fetches the user record with a credential and keeps it, ends the session,
// and switches the window between the sign-in screen and the main screen.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace appkit {
class NSViewController;
}

namespace hxapp {

class LMLoginManager {
public:
    static constexpr char kUserInfoPath[] = "/api/user-center/v1/user/info";
    static constexpr char kLoginStatusChangedNotification[] = "kLMLoginStatusChangedNotification";

    // Main thread only, like everything here. Without a credential the current user's is used; with
    // none at all the completion gets false at once.
    static void getUserInfo(const std::optional<std::string>& credential,
                            std::function<void(bool)> completion);
    static void logout();
    static void showMainViewController();
    // Makes a screen and puts it into the main window; nothing when the application's delegate is not
    // ours.
    static void setRootViewController(
        const std::function<std::shared_ptr<appkit::NSViewController>()>& makeScreen);
    template <class Screen>
    static void setRootViewController() {
        setRootViewController([] { return std::make_shared<Screen>(); });
    }
};

}  // namespace hxapp

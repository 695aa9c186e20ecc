#pragma once
// The main screen of a signed-in user: the console and the personal centre above, the bottom tab bar
// below. Both child screens live as long as this one; switching only hides and shows their views.

#include <memory>

#include "app/Main/Home/ViewControllers/consoleViewController.h"
#include "app/Main/PersonalCenter/ViewControllers/mineViewController.h"
#include "app/Main/Splash/bottomTabBarView.h"
#include "app/Utils/Common/viewController.h"

namespace hxapp {

class MainViewController : public ViewController, public std::enable_shared_from_this<MainViewController> {
public:
    static constexpr char kConnectingText[] = "请先断开连接后重试";

    appkit::NSView* contentAreaView = nullptr;
    BottomTabBarView* bottomTabBar = nullptr;
    long selectedIndex = -1;
    std::shared_ptr<ConsoleViewController> consoleVC;
    std::shared_ptr<MineViewController> mineVC;

    // Refused (with a toast) for the personal centre while a connection is being set up.
    void selectTab(long index);

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;

private:
    void markSelection(long index);
};

}  // namespace hxapp

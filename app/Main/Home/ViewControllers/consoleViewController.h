#pragma once
// The console screen as the main screen reads it: the overlay that covers the console while a
// connection is set up or stands, and whether it stands. The console itself is not here yet.

#include <QPointer>

#include "app/Utils/Common/viewController.h"

namespace hxapp {

class ConsoleViewController : public ViewController {
public:
    ConsoleViewController() = default;

    // Transparent; hidden while acceleration is off.
    QPointer<appkit::NSView> coverView;
    bool isConnected = false;

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;
};

}  // namespace hxapp

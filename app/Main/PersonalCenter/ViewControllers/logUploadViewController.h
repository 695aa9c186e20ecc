#pragma once
// The log upload screen as the personal centre opens it: it covers the main screen, sliding in from
// the right, and slides out and removes itself when closed. Its content comes later.

#include <memory>

#include "app/Utils/Common/viewController.h"
#include "platform/appkit/nsButton.h"

namespace hxapp {

class LogUploadViewController : public ViewController,
                                public std::enable_shared_from_this<LogUploadViewController> {
public:
    static constexpr double kSlideSeconds = 0.3;

    appkit::NSButton* backButton = nullptr;

    // Slides out to the right, then leaves its parent.
    void close();

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;
};

}  // namespace hxapp

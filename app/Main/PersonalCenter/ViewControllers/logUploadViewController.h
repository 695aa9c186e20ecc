#pragma once
// The log upload screen: a switch for capturing the application's request log, and while it is on,
// two buttons that upload the logs to the log service or join them into one file for a sharing
// service. It covers the main screen, sliding in from the right, and slides out when closed.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Utils/Common/viewController.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsFont.h"
#include "platform/appkit/nsLayoutConstraint.h"
#include "platform/appkit/nsSharingServicePicker.h"
#include "platform/appkit/nsTextField.h"

namespace appkit {
class CALayer;
}

namespace hxapp {

// A plain one-line label (the personal centre uses it too).
appkit::NSTextField* makeLabel(const std::string& text, appkit::NSColor color, double fontSize,
                               appkit::NSFontWeight weight);

// A two-state switch: a pill track with a white knob.
class LogToggleView : public appkit::NSView {
public:
    LogToggleView();

    bool isOn() const { return on_; }
    // Recolours and lays out again; does not call onToggle.
    void setOn(bool on);
    std::function<void(bool)> onToggle;

    appkit::CALayer* trackLayer() const;
    appkit::CALayer* knobLayer() const;

    void layout() override;
    // What a click does: flips the state and tells onToggle.
    void toggle();

private:
    void updateColors();

    bool on_ = false;
    appkit::NSView* track_ = nullptr;
    appkit::NSView* knob_ = nullptr;
};

// A clickable text box.
class LogActionButton : public appkit::NSView {
public:
    explicit LogActionButton(const std::string& title);

    std::function<void()> onTap;
    appkit::NSTextField* titleLabel = nullptr;
};

class LogUploadViewController : public ViewController,
                                public appkit::NSSharingServicePickerDelegate,
                                public appkit::NSSharingServiceDelegate,
                                public std::enable_shared_from_this<LogUploadViewController> {
public:
    static constexpr double kSlideSeconds = 0.3;
    static constexpr double kCardSeconds = 0.25;

    // A share still open ends here, and its file goes.
    ~LogUploadViewController() override;

    double cardWidth = 343;
    appkit::NSView* card = nullptr;
    appkit::NSView* divider = nullptr;
    appkit::NSView* buttonRow = nullptr;
    LogToggleView* toggle = nullptr;
    LogActionButton* uploadButton = nullptr;
    LogActionButton* shareButton = nullptr;
    appkit::NSButton* backButton = nullptr;
    appkit::NSLayoutConstraint::Ptr cardOffConstraint;
    appkit::NSLayoutConstraint::Ptr cardOnConstraint;
    bool isCaptureEnabled = false;
    std::optional<std::string> pendingShareFileURL;
    std::shared_ptr<appkit::NSSharingServicePicker> sharePicker;

    // Slides out to the right, then leaves its parent.
    void backTapped();
    void close() { backTapped(); }

    void updateCardLayout(bool animated);
    void uploadLogs();
    void exportLogs();
    void saveAndShareLogs(const std::string& normalLog, const std::string& vpnLog);
    void showUploadResult(bool success, const std::string& message);
    void removePendingShareFile();

    // The export file's text: the VPN section first, each only when it has text.
    static std::string shareText(const std::string& normalLog, const std::string& vpnLog);
    // phone_uid_yyyy-MM-dd HH:mm:ss_all.log for the signed-in user (empty fields without one).
    static std::string makeLogFileName();
    // Export files go into a private directory made once per run; empty when none can be made.
    static std::string shareDirectory();
    static void setShareDirectoryForTesting(std::string directory);

    // Sharing.
    std::weak_ptr<appkit::NSSharingServiceDelegate> delegateForSharingService(
        appkit::NSSharingServicePicker& picker, appkit::NSSharingService& service) override;
    void didChooseSharingService(appkit::NSSharingServicePicker& picker,
                                 appkit::NSSharingService* service) override;
    void sharingServiceDidShareItems(appkit::NSSharingService& service,
                                     const std::vector<std::string>& items) override;
    void sharingServiceDidFailToShareItems(appkit::NSSharingService& service,
                                           const std::vector<std::string>& items,
                                           const std::string& error) override;

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;

private:
    void setupTopBar();
    void setupContent();
    appkit::NSTextField* makeHintLabel();
    void presentSharePicker(const std::string& fileURL);
};

}  // namespace hxapp

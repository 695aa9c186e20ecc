#pragma once
// The progress HUD: a centred card over a view with a spinning loading icon and a text (until
// hidden), or a success or error icon and a text (for 3 seconds). While shown it covers its
// container and swallows mouse clicks. One shared HUD; every operation may be called from any
// thread and runs on the main queue in call order.

#include <QPointer>
#include <memory>
#include <string>

#include "app/Utils/Common/lmAnimationImageView.h"
#include "app/Utils/Common/lmCustomLabel.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsStackView.h"
#include "platform/appkit/nsTimer.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

class LMProgressHUD : public appkit::NSView {
public:
    // Main thread only. Made again if the view that held it went away.
    static LMProgressHUD& shared();

    // A null container means the main window's content view; without one nothing is shown.
    static void showError(const std::string& text, appkit::NSView* container = nullptr);
    static void showSuccess(const std::string& text, appkit::NSView* container = nullptr);
    static void showLoading(const std::string& text, appkit::NSView* container = nullptr);
    static void hide();

    std::weak_ptr<appkit::NSTimer> dismissTimer;
    appkit::NSView* contentView() const { return contentView_; }
    appkit::NSStackView* contentBg() const { return contentBg_; }
    LMAnimationImageView* topIcon() const { return topIcon_; }
    appkit::NSImageView* statusIcon() const { return statusIcon_; }
    LMCustomLabel* contentLabel() const { return contentLabel_; }

    // False when there was no container to show in.
    bool present(appkit::NSView* container, bool autoDismiss);
    void startDismissTimer();
    void dismissView();

    // Clicks end here: nothing under the HUD sees them.
    void mouseDown(const appkit::NSEvent& event) override;
    void mouseUp(const appkit::NSEvent& event) override;
    void layout() override;

private:
    LMProgressHUD();
    // A container given by the caller is held weakly until the queued block runs.
    struct Target {
        bool given = false;
        QPointer<appkit::NSView> view;
    };
    static Target targetOf(appkit::NSView* container);
    static void showResult(const std::string& text, const Target& target, const char* icon);
    void cancelDismissTimer();

    appkit::NSView* contentView_ = nullptr;
    appkit::NSStackView* contentBg_ = nullptr;
    LMAnimationImageView* topIcon_ = nullptr;
    appkit::NSImageView* statusIcon_ = nullptr;
    LMCustomLabel* contentLabel_ = nullptr;
};

}  // namespace hxapp

#pragma once
// The toast: a small dark rounded panel with one line of text and an optional icon, in the middle of
// a view, gone by itself after its time. One shared panel; the newest call replaces what it shows.

#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Utils/Common/lmCustomLabel.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsLayoutConstraint.h"
#include "platform/appkit/nsTimer.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

class LMToastView : public appkit::NSView {
public:
    // Main thread only. Made again if the view that held it went away.
    static LMToastView& shared();
    // A null container means the main window's content view; without one nothing changes.
    static void show(const std::string& text, const std::optional<std::string>& icon,
                     const appkit::NSColor& textColor, appkit::NSView* container, double duration);

    appkit::NSImageView* statusIcon = nullptr;
    LMCustomLabel* contentLabel = nullptr;
    double duration = 2.0;
    std::weak_ptr<appkit::NSTimer> timer;

    void dismiss();

private:
    LMToastView();
    void showIn(appkit::NSView* container, const std::string& text, const std::optional<std::string>& icon,
                const appkit::NSColor& textColor, double seconds);
    std::vector<appkit::NSLayoutConstraint::Ptr> placement_;
};

}  // namespace hxapp

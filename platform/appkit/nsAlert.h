#pragma once
// An alert with a message, an informative text and buttons in the order added, run as a sheet over a
// window's content: the window's other views get no clicks until a button ends it, and the handler
// hears which (NSAlertFirstButtonReturn for the first, and so on).

#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/nsApplication.h"

namespace appkit {

class NSButton;
class NSWindow;

enum class NSAlertStyle { Warning, Informational, Critical };
inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;

class NSAlert : public std::enable_shared_from_this<NSAlert> {
public:
    using Handler = std::function<void(NSModalResponse)>;

    NSAlertStyle alertStyle = NSAlertStyle::Warning;
    std::string messageText;
    std::string informativeText;

    void addButtonWithTitle(const std::string& title) { titles_.push_back(title); }
    const std::vector<std::string>& buttonTitles() const { return titles_; }
    // The buttons of the sheet while it is shown.
    std::vector<NSButton*> buttons() const;

    // The alert stays alive while its sheet shows. Nothing happens when the window has a sheet
    // already or no content.
    void beginSheetModalForWindow(NSWindow& window, Handler handler);

private:
    void ended(NSModalResponse response);

    std::vector<std::string> titles_;
    std::vector<QPointer<NSButton>> buttons_;
    std::weak_ptr<NSWindow> window_;
    QPointer<class NSView> sheet_;
    Handler handler_;
};

}  // namespace appkit

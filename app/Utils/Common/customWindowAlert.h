#pragma once
// The application's own alert: a small dark rounded window with an optional title (icon and text, or
// text only), a subtitle of any length, an optional close button and a row of buttons. It runs
// application-modal and reports the clicked button by its index.

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Utils/Common/plHoverButton.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsStackView.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsWindowController.h"

namespace hxapp {

class CustomWindowAlert : public appkit::NSWindowController,
                          public std::enable_shared_from_this<CustomWindowAlert> {
public:
    struct TitleStyle {
        enum class Kind { iconTitle, text, hidden };
        Kind kind = Kind::hidden;
        std::string icon;
        std::string title;  // the text of `text`
        static TitleStyle iconTitle(std::string icon, std::string title) {
            return {Kind::iconTitle, std::move(icon), std::move(title)};
        }
        static TitleStyle text(std::string text) { return {Kind::text, {}, std::move(text)}; }
        static TitleStyle hidden() { return {}; }
    };

    struct ActionBtnStyle {
        enum class Kind { confirm, normal, custom };
        Kind kind = Kind::normal;
        std::string text;
        appkit::NSColor bgColor;
        appkit::NSColor textColor;
        appkit::NSColor borderColor;
        static ActionBtnStyle confirm(std::string text) {
            return {Kind::confirm, std::move(text), {}, {}, {}};
        }
        static ActionBtnStyle normal(std::string text) { return {Kind::normal, std::move(text), {}, {}, {}}; }
        static ActionBtnStyle custom(std::string text, appkit::NSColor bgColor, appkit::NSColor textColor,
                                     appkit::NSColor borderColor) {
            return {Kind::custom, std::move(text), bgColor, textColor, borderColor};
        }
    };

    using BtnAction = std::function<void(long)>;

    // Returns once the modal loop has stopped, `btnAction` having run for a clicked action button.
    // Without an action button and without the close button nothing could end the loop: it returns
    // at once. Main thread only.
    static void show(TitleStyle title, std::string subtitle, bool showClose,
                     std::vector<ActionBtnStyle> actionBtns, BtnAction btnAction);

    CustomWindowAlert() = default;

    QPointer<PLHoverButton> closeBtn;
    QPointer<appkit::NSImageView> titleIcon;
    QPointer<appkit::NSTextField> titleLabel;
    QPointer<appkit::NSTextField> subTitleLabel;
    QPointer<appkit::NSStackView> actionBtnsGroup;

    TitleStyle title;
    std::string subtitle;
    bool showClose = false;
    std::vector<ActionBtnStyle> actionBtns;
    BtnAction btnAction;
    static constexpr long actionBtnTag = 1000;

    std::string windowNibName() const override { return "CustomWindowAlert"; }
    void setupUI();
    void actionBtnClickWithBtn(appkit::NSButton& sender);
    void closeBtnAction();
    void updateCloseButtonHover(bool inside);

    static PLHoverButton* makeActionButton(const std::string& title, appkit::NSColor bgColor,
                                           appkit::NSColor textColor,
                                           std::optional<appkit::NSColor> borderColor,
                                           std::optional<appkit::NSColor> hoverBorderColor,
                                           std::optional<appkit::NSColor> hoverBgColor,
                                           std::optional<appkit::NSColor> hoverTextColor);

protected:
    // The window and its outlets, built in code.
    std::shared_ptr<appkit::NSWindow> loadWindow() override;
    void windowDidLoad() override;

private:
    void fitWindowToContent();
};

}  // namespace hxapp

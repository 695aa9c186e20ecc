/*
 * Shows an alert as a sheet that covers the window content, dims it, swallows its clicks and
 * centres a fixed-width card with message, informative text and a row of equal-width buttons.
 * beginSheetModalForWindow builds the sheet, wires each button to ended with its response and
 * hands the sheet to the window; ended ends the sheet, clears state and calls the handler. The
 * sheet holds the alert by shared pointer while button actions hold it weakly, so the alert lives
 * as long as its sheet.
 */
#include "platform/appkit/nsAlert.h"

#include <algorithm>

#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsWindow.h"

namespace appkit {

namespace {

constexpr double kCardWidth = 260;
constexpr double kMargin = 20;
constexpr double kButtonHeight = 28;

// Dims the content and swallows its clicks; the card sits in the middle.
class AlertSheet : public NSView {
public:
    // The shared pointer keeps the alert alive while the sheet exists.
    AlertSheet(std::shared_ptr<NSAlert> alert) : alert_(std::move(alert)) {
        setWantsLayer(true);
        layer()->setBackgroundColor(NSColor(0, 0, 0, 0.4));
        card_ = new NSView;
        card_->setWantsLayer(true);
        card_->layer()->setBackgroundColor(NSColor(0.17, 0.19, 0.21, 1));
        card_->layer()->setCornerRadius(10);
        addSubview(card_);
        message_ = label(alert_->messageText, NSFont::systemFontOfSize(14, NSFontWeight::Semibold));
        info_ = label(alert_->informativeText, NSFont::systemFontOfSize(12));
    }

    NSButton* addButton(const std::string& title) {
        auto* button = new NSButton;
        button->setTitle(title);
        card_->addSubview(button);
        buttons_.push_back(button);
        place();
        return button;
    }

    // Empty handlers stop clicks here, so views under the sheet get none.
    void mouseDown(const NSEvent&) override {}
    void mouseUp(const NSEvent&) override {}

protected:
    // Re-placed on every frame change so the card stays centred.
    void frameChanged() override { place(); }

private:
    NSTextField* label(const std::string& text, NSFont font) {
        auto* field = NSTextField::labelWithString(text);
        field->setTranslatesAutoresizingMaskIntoConstraints(true);
        field->setFont(font);
        field->setTextColor(NSColor::whiteColor());
        field->setAlignment(NSTextAlignment::Center);
        field->setMaximumNumberOfLines(0);
        card_->addSubview(field);
        return field;
    }

    void place() {
        // Example with two buttons: inner = 220, w = (220 - 8) / 2 = 106, the second button at x =
        // 20 + 114.
        double inner = kCardWidth - 2 * kMargin;
        double y = kMargin;
        for (NSTextField* field : {message_, info_}) {
            // Set before reading the height so the height is for this width.
            field->setPreferredMaxLayoutWidth(inner);
            double h = field->intrinsicContentSize().height;
            field->setFrame(NSMakeRect(kMargin, y, inner, h));
            y += h + 8;
        }
        y += 8;
        // At least 1 to avoid dividing by zero; with no buttons none is placed.
        std::size_t n = std::max<std::size_t>(1, buttons_.size());
        double w = (inner - 8 * double(n - 1)) / double(n);
        for (std::size_t i = 0; i < buttons_.size(); ++i)
            buttons_[i]->setFrame(NSMakeRect(kMargin + double(i) * (w + 8), y, w, kButtonHeight));
        // The card is centred in the sheet's bounds at this height.
        double height = y + kButtonHeight + kMargin;
        NSRect b = bounds();
        card_->setFrame(
            NSMakeRect((b.size.width - kCardWidth) / 2, (b.size.height - height) / 2, kCardWidth, height));
    }

    std::shared_ptr<NSAlert> alert_;
    NSView* card_;
    NSTextField* message_;
    NSTextField* info_;
    std::vector<NSButton*> buttons_;
};

}  // namespace

std::vector<NSButton*> NSAlert::buttons() const {
    std::vector<NSButton*> out;
    // Entries are QPointers, which become null once a button is destroyed; those are skipped.
    for (const auto& button : buttons_)
        if (button) out.push_back(button);
    return out;
}

void NSAlert::beginSheetModalForWindow(NSWindow& window, Handler handler) {
    // Also returns silently when this alert already shows a sheet.
    if (sheet_ || window.attachedSheet() || !window.contentView()) return;
    auto* sheet = new AlertSheet(shared_from_this());
    buttons_.clear();
    for (std::size_t i = 0; i < titles_.size(); ++i) {
        NSButton* button = sheet->addButton(titles_[i]);
        // The third title (i = 2) answers 1002.
        auto response = NSAlertFirstButtonReturn + NSModalResponse(i);
        // A weak reference: the action does not keep the alert alive, and a click after it is gone
        // does nothing.
        button->setAction([weak = weak_from_this(), response](NSButton&) {
            if (auto self = weak.lock()) self->ended(response);
        });
        buttons_.push_back(button);
    }
    handler_ = std::move(handler);
    // Held weakly; shared_from_this requires the window to be owned by a shared pointer.
    window_ = window.shared_from_this();
    sheet_ = sheet;
    window.beginSheet(sheet);
}

void NSAlert::ended(NSModalResponse response) {
    // The sheet holds this alert: keep it for the handler.
    auto self = shared_from_this();
    if (auto window = window_.lock()) window->endSheet(sheet_);
    sheet_ = nullptr;
    buttons_.clear();
    // Moved out first so the handler runs once, and a handler that starts a new sheet sets a fresh
    // one.
    if (auto handler = std::move(handler_)) handler(response);
}

}  // namespace appkit

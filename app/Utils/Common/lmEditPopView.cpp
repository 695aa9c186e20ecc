/*
 * Builds a dimming overlay holding a 280-point card with a title, a bordered input box, separator
 * lines and cancel/confirm buttons, all placed by constraints. EditField reports focus gain and
 * loss, so the input border turns green while editing. Text-change notifications re-check the
 * confirm button, and Return in the field goes through handleConfirm. Confirm only proceeds with
 * text that has something other than spaces and tabs. Cancel, confirm and clicks outside the card
 * all fade the overlay out and remove it, and the destructor must drop the change observer.
 */
#include "app/Utils/Common/lmEditPopView.h"

#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/nsButtonTitleColor.h"
#include "platform/appkit/nsAnimationContext.h"
#include "platform/appkit/nsLayoutConstraint.h"
#include "platform/appkit/nsNotificationCenter.h"

namespace hxapp {

using namespace appkit;

namespace {

// Opaque colours given as 0–255 RGB components; kEditGrey is cancel's colour and confirm's colour
// while disabled.
const NSColor kCard = NSColor::colorWithRed(24 / 255.0, 35 / 255.0, 44 / 255.0, 1);
const NSColor kInput = NSColor::colorWithRed(15 / 255.0, 29 / 255.0, 39 / 255.0, 1);
const NSColor kBorder = NSColor::colorWithRed(42 / 255.0, 53 / 255.0, 61 / 255.0, 1);
const NSColor kEditGrey = NSColor::colorWithRed(141 / 255.0, 141 / 255.0, 157 / 255.0, 1);
const NSColor kPlaceholderColor = NSColor::colorWithRed(109 / 255.0, 112 / 255.0, 130 / 255.0, 1);

// The field tells the pop-up when editing begins and ends.
class EditField : public NSTextField {
public:
    std::function<void()> onBegin, onEnd;
    bool becomeFirstResponder() override {
        // The callbacks fire only when the base class accepted the focus change, so a refused
        // focus leaves the border colour unchanged.
        bool ok = NSTextField::becomeFirstResponder();
        if (ok && onBegin) onBegin();
        return ok;
    }
    bool resignFirstResponder() override {
        bool ok = NSTextField::resignFirstResponder();
        if (ok && onEnd) onEnd();
        return ok;
    }
};

// A one-point-wide line in the border colour; the caller adds it to a view and sizes it with
// constraints.
NSView* separator() {
    auto* line = new NSView;
    line->setWantsLayer(true);
    line->layer()->setBackgroundColor(kBorder);
    line->setTranslatesAutoresizingMaskIntoConstraints(false);
    return line;
}

}  // namespace

// Every subview exists before setup, because setup styles, wires and constrains them all in one
// pass.
LMEditPopView::LMEditPopView(NSRect frame) : NSView(frame) {
    containerView = new NSView;
    titleLabel = NSTextField::labelWithString(kTitle);
    inputContainer = new NSView;
    // Created as an EditField; the static_cast in setup depends on this.
    textField = new EditField;
    cancelButton = new NSButton;
    confirmButton = new NSButton;
    setup();
}

LMEditPopView::~LMEditPopView() {
    // Without this, the notification handler, which captures this, could run after the pop-up is
    // gone.
    NSNotificationCenter::defaultCenter().removeObserver(changeObserver_);
}

void LMEditPopView::setup() {
    setWantsLayer(true);

    containerView->setWantsLayer(true);
    containerView->layer()->setBackgroundColor(kCard);
    containerView->layer()->setCornerRadius(16);
    // Masking clips the buttons and separators to the 16-point rounded corners.
    containerView->layer()->setMasksToBounds(true);
    containerView->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(containerView);

    titleLabel->setFont(NSFont::systemFontOfSize(15, NSFontWeight::Semibold));
    titleLabel->setTextColor(NSColor::whiteColor());
    titleLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
    containerView->addSubview(titleLabel);

    inputContainer->setWantsLayer(true);
    inputContainer->layer()->setCornerRadius(10);
    inputContainer->layer()->setBorderWidth(1);
    inputContainer->layer()->setBorderColor(kBorder);
    inputContainer->layer()->setBackgroundColor(kInput);
    inputContainer->setTranslatesAutoresizingMaskIntoConstraints(false);
    containerView->addSubview(inputContainer);

    textField->setEditable(true);
    textField->setBordered(false);
    textField->setDrawsBackground(false);
    textField->setFocusRingType(NSFocusRingType::None);
    textField->setTextColor(NSColor::whiteColor());
    textField->setFont(NSFont::systemFontOfSize(14));
    textField->setPlaceholderAttributedString(NSAttributedString(
        std::string(kPlaceholder), NSTextAttributes{NSFont::systemFontOfSize(14), kPlaceholderColor}));
    textField->setTranslatesAutoresizingMaskIntoConstraints(false);
    inputContainer->addSubview(textField);
    auto* field = static_cast<EditField*>(textField);
    field->onBegin = [this] { textDidBeginEditing(); };
    field->onEnd = [this] { textDidEndEditing(); };
    // The sender filter limits the handler to this text field; the token is kept for the
    // destructor.
    changeObserver_ = NSNotificationCenter::defaultCenter().addObserver(
        NSControlTextDidChangeNotification, textField, [this] { textDidChange(); });
    // With no line editor, Return does nothing. The QPointer skips a pop-up that was destroyed,
    // and using editor as the context ends the connection with the editor.
    if (QLineEdit* editor = textField->lineEditor()) {
        QPointer<LMEditPopView> self(this);
        QObject::connect(editor, &QLineEdit::returnPressed, editor, [self] {
            if (self) self->handleConfirm();
        });
    }

    NSView* horizontal = separator();
    NSView* vertical = separator();
    containerView->addSubview(horizontal);
    containerView->addSubview(vertical);

    cancelButton->setBordered(false);
    cancelButton->setFont(NSFont::systemFontOfSize(14));
    cancelButton->setTitle("取消");
    setTitleColor(cancelButton, kEditGrey);
    cancelButton->setAction([this](NSButton&) { handleCancel(); });
    cancelButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    containerView->addSubview(cancelButton);

    confirmButton->setBordered(false);
    confirmButton->setFont(NSFont::systemFontOfSize(14, NSFontWeight::Medium));
    confirmButton->setTitle("确认");
    setTitleColor(confirmButton, kEditGrey);
    confirmButton->setAction([this](NSButton&) { handleConfirm(); });
    confirmButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    containerView->addSubview(confirmButton);

    // The card has no height constant. Its height comes from the chain 20 + title height + 14 + 42
    // + 16 + 1 + 50, because the buttons are pinned to its bottom. The vertical line splits the
    // 280 points into two equal-width buttons.
    NSLayoutConstraint::activateConstraints({
        containerView->centerXAnchor().constraintEqualToAnchor(centerXAnchor()),
        containerView->centerYAnchor().constraintEqualToAnchor(centerYAnchor()),
        containerView->widthAnchor().constraintEqualToConstant(280),
        titleLabel->topAnchor().constraintEqualToAnchor(containerView->topAnchor(), 20),
        titleLabel->leadingAnchor().constraintEqualToAnchor(containerView->leadingAnchor(), 20),
        titleLabel->trailingAnchor().constraintEqualToAnchor(containerView->trailingAnchor(), -20),
        inputContainer->topAnchor().constraintEqualToAnchor(titleLabel->bottomAnchor(), 14),
        inputContainer->leadingAnchor().constraintEqualToAnchor(containerView->leadingAnchor(), 20),
        inputContainer->trailingAnchor().constraintEqualToAnchor(containerView->trailingAnchor(), -20),
        inputContainer->heightAnchor().constraintEqualToConstant(42),
        textField->leadingAnchor().constraintEqualToAnchor(inputContainer->leadingAnchor(), 12),
        textField->trailingAnchor().constraintEqualToAnchor(inputContainer->trailingAnchor(), -12),
        textField->centerYAnchor().constraintEqualToAnchor(inputContainer->centerYAnchor()),
        horizontal->topAnchor().constraintEqualToAnchor(inputContainer->bottomAnchor(), 16),
        horizontal->leadingAnchor().constraintEqualToAnchor(containerView->leadingAnchor()),
        horizontal->trailingAnchor().constraintEqualToAnchor(containerView->trailingAnchor()),
        horizontal->heightAnchor().constraintEqualToConstant(1),
        vertical->topAnchor().constraintEqualToAnchor(horizontal->bottomAnchor()),
        vertical->centerXAnchor().constraintEqualToAnchor(containerView->centerXAnchor()),
        vertical->widthAnchor().constraintEqualToConstant(1),
        vertical->heightAnchor().constraintEqualToConstant(50),
        cancelButton->topAnchor().constraintEqualToAnchor(horizontal->bottomAnchor()),
        cancelButton->leadingAnchor().constraintEqualToAnchor(containerView->leadingAnchor()),
        cancelButton->trailingAnchor().constraintEqualToAnchor(vertical->leadingAnchor()),
        cancelButton->bottomAnchor().constraintEqualToAnchor(containerView->bottomAnchor()),
        cancelButton->heightAnchor().constraintEqualToConstant(50),
        confirmButton->topAnchor().constraintEqualToAnchor(horizontal->bottomAnchor()),
        confirmButton->leadingAnchor().constraintEqualToAnchor(vertical->trailingAnchor()),
        confirmButton->trailingAnchor().constraintEqualToAnchor(containerView->trailingAnchor()),
        confirmButton->bottomAnchor().constraintEqualToAnchor(containerView->bottomAnchor()),
        confirmButton->heightAnchor().constraintEqualToConstant(50),
        confirmButton->widthAnchor().constraintEqualToAnchor(cancelButton->widthAnchor()),
    });
    // An empty field starts with confirm grey and disabled.
    updateConfirmButtonState();
}

// Example: "  ab c\t" gives "ab c". An all-blank or empty string makes find_first_not_of return
// npos, which gives "".
std::string LMEditPopView::trimmed(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    std::size_t end = text.find_last_not_of(" \t");
    // end is at least begin here, because a non-blank character was found.
    return text.substr(begin, end - begin + 1);
}

void LMEditPopView::updateConfirmButtonState() {
    // A lone "\n" counts as usable, because only spaces and tabs are trimmed.
    bool usable = !trimmed(textField->stringValue()).empty();
    setTitleColor(confirmButton, usable ? colorWithHex("#01F28D", 1) : kEditGrey);
    confirmButton->setEnabled(usable);
}

// Only alpha changes, so the fade shows only if alpha was below 1 beforehand.
void LMEditPopView::animateShow() {
    NSAnimationContext::runAnimationGroup([this](NSAnimationContext& context) {
        context.duration = kShowSeconds;
        setAlphaValue(1.0);
    });
}

void LMEditPopView::dismiss() {
    // Later calls return at once, so a click outside during the fade-out cannot start a second
    // fade or a second removal.
    if (dismissing_) return;
    dismissing_ = true;
    QPointer<LMEditPopView> self(this);
    NSAnimationContext::runAnimationGroup(
        [this](NSAnimationContext& context) {
            context.duration = kDismissSeconds;
            setAlphaValue(0);
        },
        [self] {
            if (self && self->superview()) self->removeFromSuperview();  // dropping the result destroys it
        });
}

void LMEditPopView::handleCancel() {
    dismiss();
    if (onCancel) onCancel();
}

void LMEditPopView::handleConfirm() {
    std::string text = trimmed(textField->stringValue());
    // Reachable through Return even while the button is disabled; with blank text the pop-up stays
    // open and nothing is reported.
    if (text.empty()) return;
    dismiss();
    // The owner receives trimmed text, for example " Home " becomes "Home".
    if (onConfirm) onConfirm(text);
}

void LMEditPopView::textDidChange() {
    updateConfirmButtonState();
}

void LMEditPopView::textDidBeginEditing() {
    inputContainer->layer()->setBorderColor(colorWithHex("#01F28D", 1));
}

void LMEditPopView::textDidEndEditing() {
    inputContainer->layer()->setBorderColor(kBorder);
}

void LMEditPopView::mouseDown(const NSEvent& event) {
    // The window point is converted into this view's coordinates, which is the space the card's
    // frame is in, since the card is a direct subview.
    NSPoint p = convertPointFromRoot(event.locationInWindow);
    if (containerView->frame().contains(p)) return;
    // Only clicks outside the card count as cancel; clicks inside it are ignored here.
    handleCancel();
}

void LMEditPopView::drawRect(NSRect dirtyRect) {
    // Black at alpha 128/255, about half opacity, dims whatever lies under the overlay.
    painter().fillRect(
        QRectF(dirtyRect.origin.x, dirtyRect.origin.y, dirtyRect.size.width, dirtyRect.size.height),
        QColor(0, 0, 0, 128));
}

}  // namespace hxapp

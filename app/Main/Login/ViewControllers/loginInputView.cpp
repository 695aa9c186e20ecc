/*
 * Builds the sign-in text input from two text fields held in one view. The constructor creates
 * both fields. setupUI styles them, subscribes each to text-change notifications, and then lays
 * out either the plain field alone, keeping the secure one in unusedSecureField_, or both fields
 * on top of each other beside the eye button. Edits flow through onFieldTextChanged, which filters
 * a password input's text before calling onTextChange. The eye swaps which field is visible and
 * carries the text over, and text() reads the current field. The destructor removes both
 * observers.
 */
#include "app/Main/Login/ViewControllers/loginInputView.h"

#include <QString>
#include <algorithm>
#include <cmath>

#include "app/Services/nsColorHex.h"
#include "platform/appkit/nsNotificationCenter.h"
#include "platform/appkit/nsWindow.h"

namespace hxapp {

using namespace appkit;

namespace {

// A single line of text centred vertically, so that the editor sits exactly over the drawn text.
NSRect verticallyCentered(NSRect base, double natural) {
    // Half the spare height goes above the text, and a base shorter than the text gives an inset
    // of zero rather than a negative one. For example, a 46-point base with 17-point text gives an
    // inset of 14.5 and a 17-point-high rect.
    double inset = std::max(0.0, (base.size.height - natural) * 0.5);
    return {{base.origin.x, base.origin.y + inset}, {base.size.width, natural}};
}

// The caret turns white when the field takes the focus, for the dark background.
class CursorColorTextField : public NSTextField {
public:
    CursorColorTextField() { setEditable(true); }
    bool becomeFirstResponder() override {
        bool became = NSTextField::becomeFirstResponder();
        // The editor exists only once the base call has succeeded, so the caret colour is set
        // after that call and only when there is an editor.
        if (became && currentEditor()) setInsertionPointColor(NSColor::whiteColor());
        return became;
    }
    NSRect drawingRectForBounds(NSRect bounds) const override {
        return verticallyCentered(NSTextField::drawingRectForBounds(bounds), naturalTextHeight());
    }
};

// This gives the secure field the same caret colour and centring as the plain one; each base class
// needs its own subclass.
class CursorColorSecureTextField : public NSSecureTextField {
public:
    CursorColorSecureTextField() { setEditable(true); }
    bool becomeFirstResponder() override {
        bool became = NSSecureTextField::becomeFirstResponder();
        if (became && currentEditor()) setInsertionPointColor(NSColor::whiteColor());
        return became;
    }
    NSRect drawingRectForBounds(NSRect bounds) const override {
        return verticallyCentered(NSSecureTextField::drawingRectForBounds(bounds), naturalTextHeight());
    }
};

}  // namespace

// Both fields are created whatever the kind of input; setupUI decides which of them become
// subviews.
LoginInputView::LoginInputView(bool password)
    : NSView(NSZeroRect),
      isPassword(password),
      plainTextField(new CursorColorTextField),
      secureTextField(new CursorColorSecureTextField) {
    setupUI();
}

LoginInputView::~LoginInputView() {
    // The fields go with this view: their notifications must not reach it afterwards.
    for (auto token : observers_) NSNotificationCenter::defaultCenter().removeObserver(token);
}

std::string LoginInputView::printableASCIIOnly(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or above: they never pass.
    for (char c : text)
        if (c >= 0x20 && c <= 0x7E) kept.push_back(c);
    return kept;
}

void LoginInputView::setupUI() {
    setWantsLayer(true);
    layer()->setCornerRadius(14);
    layer()->setBorderWidth(1);
    layer()->setBorderColor(colorWithHex("#2A353D", 1));
    layer()->setBackgroundColor(NSColor::clearColor());

    // Index 0 holds the plain field's observer and 1 the secure field's, for the destructor. Both
    // fields are subscribed even when the secure one is never shown.
    for (NSTextField* field :
         {static_cast<NSTextField*>(plainTextField), static_cast<NSTextField*>(secureTextField)}) {
        configureTextField(*field);
        observers_[field == plainTextField ? 0 : 1] = NSNotificationCenter::defaultCenter().addObserver(
            NSControlTextDidChangeNotification, field, [this] { onFieldTextChanged(); });
    }

    if (!isPassword) {
        // A plain input never adds the secure field as a subview, so it is held here for the
        // lifetime of the view. A password input leaves this pointer empty.
        unusedSecureField_.reset(secureTextField);
        addSubview(plainTextField);
        NSLayoutConstraint::activateConstraints({
            plainTextField->leadingAnchor().constraintEqualToAnchor(leadingAnchor(), 16),
            plainTextField->trailingAnchor().constraintEqualToAnchor(trailingAnchor(), -16),
            plainTextField->topAnchor().constraintEqualToAnchor(topAnchor(), 5),
            plainTextField->bottomAnchor().constraintEqualToAnchor(bottomAnchor(), -5),
        });
        return;
    }

    // The secure field shows first, which matches isPasswordVisible starting as false.
    plainTextField->setHiddenView(true);
    secureTextField->setHiddenView(false);
    // Both fields fill the same rect; only the hidden flag decides which one is seen and typed
    // into.
    addSubview(plainTextField);
    addSubview(secureTextField);
    auto* eye = new NSButton;
    eye->setBordered(false);
    eye->setImage(NSImage::imageNamed("login_eye_icon"));
    eye->setAction([this](NSButton&) { onEyeTapped(); });
    eye->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(eye);
    // eyeButton is a QPointer, so it reads as null if the button is destroyed.
    // togglePasswordVisibility checks for this before setting the alpha.
    eyeButton = eye;
    NSLayoutConstraint::activateConstraints({
        eye->widthAnchor().constraintEqualToConstant(18),
        eye->heightAnchor().constraintEqualToConstant(18),
        eye->centerYAnchor().constraintEqualToAnchor(centerYAnchor()),
        eye->trailingAnchor().constraintEqualToAnchor(trailingAnchor(), -16),
    });
    // The fields end 8 points before the eye, which sits 16 points from the trailing edge, so the
    // text never runs under the icon.
    for (NSTextField* field :
         {static_cast<NSTextField*>(plainTextField), static_cast<NSTextField*>(secureTextField)})
        NSLayoutConstraint::activateConstraints({
            field->leadingAnchor().constraintEqualToAnchor(leadingAnchor(), 16),
            field->topAnchor().constraintEqualToAnchor(topAnchor(), 5),
            field->bottomAnchor().constraintEqualToAnchor(bottomAnchor(), -5),
            field->trailingAnchor().constraintEqualToAnchor(eye->leadingAnchor(), -8),
        });
}

void LoginInputView::configureTextField(NSTextField& field) {
    field.setBordered(false);
    field.setDrawsBackground(false);
    field.setFocusRingType(NSFocusRingType::None);
    field.setTextColor(NSColor::whiteColor());
    field.setFont(NSFont::systemFontOfSize(14));
    field.setAlignment(NSTextAlignment::Left);
    field.setEditable(true);
    // Each field starts empty, so text() and the button check see an empty input until something
    // is typed.
    field.setStringValue("");
    field.setTranslatesAutoresizingMaskIntoConstraints(false);
}

void LoginInputView::setPlaceholder(std::string placeholder) {
    placeholder_ = std::move(placeholder);
    updatePlaceholder();
}

void LoginInputView::updatePlaceholder() {
    // Both fields get the same placeholder, so swapping them with the eye keeps it in view.
    NSAttributedString text(placeholder_,
                            NSTextAttributes{NSFont::systemFontOfSize(14), colorWithHex("#6D7082", 1)});
    plainTextField->setPlaceholderAttributedString(text);
    secureTextField->setPlaceholderAttributedString(text);
}

std::string LoginInputView::text() const {
    // A plain input always reads the plain field. A password input reads the visible field, whose
    // text the toggle keeps in step.
    if (!isPassword || isPasswordVisible) return plainTextField->stringValue();
    return secureTextField->stringValue();
}

void LoginInputView::onFieldTextChanged() {
    // The filtering runs before onTextChange, so the listener sees the filtered text. For example,
    // typing "ab中" leaves "ab" before the sign-in button's state is recomputed.
    if (isPassword) sanitizePasswordInput();
    if (onTextChange) onTextChange();
}

void LoginInputView::sanitizePasswordInput() {
    // Both fields are filtered, whichever one is visible. setStringValue runs only when something
    // was removed.
    for (NSTextField* field :
         {static_cast<NSTextField*>(secureTextField), static_cast<NSTextField*>(plainTextField)}) {
        std::string current = field->stringValue();
        std::string kept = printableASCIIOnly(current);
        if (kept != current) field->setStringValue(kept);
    }
}

void LoginInputView::togglePasswordVisibility() {
    isPasswordVisible = !isPasswordVisible;
    // Full opacity marks a shown password and half opacity a hidden one.
    if (eyeButton) eyeButton->setAlphaValue(isPasswordVisible ? 1.0 : 0.5);
    NSTextField* shown = isPasswordVisible ? static_cast<NSTextField*>(plainTextField) : secureTextField;
    NSTextField* hidden = isPasswordVisible ? static_cast<NSTextField*>(secureTextField) : plainTextField;
    // The text is copied from the field being hidden, so the shown field continues with the same
    // text and text() reads it.
    shown->setStringValue(hidden->stringValue());
    hidden->setHiddenView(true);
    shown->setHiddenView(false);
    // Focus moves to the shown field, whose becomeFirstResponder makes the caret white. A view
    // that is not in a window skips this step.
    if (auto window = this->window()) window->makeFirstResponder(shown);
}

}  // namespace hxapp

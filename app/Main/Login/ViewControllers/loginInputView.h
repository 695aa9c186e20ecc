#pragma once
// The rounded, outlined text input of the sign-in screens: a plain input, or a password input with a
// show/hide eye button. A password input only ever holds printable ASCII: anything else typed or
// pasted is taken out at once.

#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsSecureTextField.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

class LoginInputView : public appkit::NSView {
public:
    explicit LoginInputView(bool isPassword);
    ~LoginInputView() override;

    std::function<void()> onTextChange;
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string placeholder);
    const bool isPassword;
    // Both fields always exist; a plain input never shows the secure one.
    appkit::NSTextField* const plainTextField;
    appkit::NSSecureTextField* const secureTextField;
    QPointer<appkit::NSButton> eyeButton;
    bool isPasswordVisible = false;

    std::string text() const;

    void onFieldTextChanged();
    void onEyeTapped() { togglePasswordVisibility(); }

    // The Unicode scalars from U+0020 to U+007E of the text, in order.
    static std::string printableASCIIOnly(const std::string& text);

private:
    void setupUI();
    void configureTextField(appkit::NSTextField& field);
    void updatePlaceholder();
    void sanitizePasswordInput();
    void togglePasswordVisibility();

    std::string placeholder_;
    std::unique_ptr<appkit::NSView> unusedSecureField_;  // a plain input's secure field
    std::uint64_t observers_[2] = {0, 0};
};

}  // namespace hxapp

#pragma once
// The remark edit pop-up: dims its owner's whole view and shows a card with one text field and
// "取消" / "确认". It only edits and checks the text; the owner saves it.

#include <functional>
#include <string>

#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsView.h"

namespace hxapp {

class LMEditPopView : public appkit::NSView {
public:
    static constexpr char kTitle[] = "编辑备注";
    static constexpr char kPlaceholder[] = "请输入备注名称";
    static constexpr double kShowSeconds = 0.18;
    static constexpr double kDismissSeconds = 0.15;

    explicit LMEditPopView(appkit::NSRect frame = appkit::NSZeroRect);
    ~LMEditPopView() override;

    std::function<void()> onCancel;
    std::function<void(const std::string&)> onConfirm;
    std::string initialText;
    appkit::NSView* containerView = nullptr;
    appkit::NSTextField* titleLabel = nullptr;
    appkit::NSView* inputContainer = nullptr;
    appkit::NSTextField* textField = nullptr;
    appkit::NSButton* cancelButton = nullptr;
    appkit::NSButton* confirmButton = nullptr;

    // Spaces and tabs off both ends; line breaks stay.
    static std::string trimmed(const std::string& text);
    void updateConfirmButtonState();
    // Shows the pop-up: the body of the owner's show animation group.
    void animateShow();
    void dismiss();

    void handleCancel();
    void handleConfirm();
    void textDidChange();
    void textDidBeginEditing();
    void textDidEndEditing();

    void mouseDown(const appkit::NSEvent& event) override;
    void drawRect(appkit::NSRect dirtyRect) override;

private:
    void setup();
    std::uint64_t changeObserver_ = 0;
    bool dismissing_ = false;
};

}  // namespace hxapp

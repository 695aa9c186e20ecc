#pragma once
// A text field: one line of text with a font, colour, alignment and an optional background and
// border. Made editable with setEditable(true), it edits through a line editor of its own and posts
// NSControlTextDidChangeNotification (with itself as object) after every change the user makes; a
// field never made editable draws as a label.

#include <optional>
#include <string>

#include "platform/appkit/nsAttributedString.h"
#include "platform/appkit/nsFont.h"
#include "platform/appkit/nsView.h"

class QLineEdit;

namespace appkit {

enum class NSTextAlignment { Left, Right, Center };
enum class NSFocusRingType { Default, None, Exterior };

inline constexpr char NSControlTextDidChangeNotification[] = "NSControlTextDidChangeNotification";

class NSTextField : public NSView {
public:
    explicit NSTextField(NSRect frame = NSZeroRect) : NSView(frame) {}
    ~NSTextField() override;
    static NSTextField* labelWithString(const std::string& text);

    std::string stringValue() const;
    void setStringValue(const std::string& text);
    NSAttributedString attributedStringValue() const { return text_; }
    void setAttributedStringValue(NSAttributedString text);
    NSFont font() const { return font_; }
    void setFont(NSFont font);
    NSColor textColor() const { return textColor_; }
    void setTextColor(NSColor color);
    NSTextAlignment alignment() const { return alignment_; }
    void setAlignment(NSTextAlignment alignment);
    bool isBordered() const { return bordered_; }
    void setBordered(bool bordered);
    bool isEditable() const { return editable_; }
    void setEditable(bool editable);
    NSAttributedString placeholderAttributedString() const { return placeholder_; }
    void setPlaceholderAttributedString(NSAttributedString placeholder);
    NSFocusRingType focusRingType() const { return focusRingType_; }
    void setFocusRingType(NSFocusRingType type) { focusRingType_ = type; }
    // The editor draws its caret in this colour (the text colour until set).
    NSColor insertionPointColor() const { return insertionPointColor_.value_or(textColor_); }
    void setInsertionPointColor(NSColor color);

    // The line editor of an editable field (the user's typing and pasting arrive there).
    QLineEdit* lineEditor() const { return editor_; }
    // The editor while the field is its window's first responder.
    QLineEdit* currentEditor() const;
    bool acceptsFirstResponder() const override { return editor_ != nullptr && !isHiddenView(); }
    bool becomeFirstResponder() override;
    // Where the text sits inside the bounds; the editor is placed there too.
    virtual NSRect drawingRectForBounds(NSRect bounds) const;
    // The height one line of the field's text needs.
    double naturalTextHeight() const;
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws);
    NSColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(NSColor color);
    // 1 draws one line; 0 wraps over as many lines as the text needs, at the field's width (or at
    // preferredMaxLayoutWidth for the intrinsic size).
    int maximumNumberOfLines() const { return maxLines_; }
    void setMaximumNumberOfLines(int lines);
    double preferredMaxLayoutWidth() const { return preferredMaxLayoutWidth_; }
    void setPreferredMaxLayoutWidth(double width);

    void drawRect(NSRect dirtyRect) override;
    NSSize intrinsicContentSize() const override;

protected:
    void frameChanged() override { placeEditor(); }
    // Masked echo, for the secure field.
    void setSecure(bool secure);

private:
    void placeEditor();
    void styleEditor();
    void editorChanged();

    NSAttributedString text_;
    NSFont font_ = NSFont::systemFontOfSize(13);
    NSColor textColor_{0, 0, 0, 0.85};
    NSTextAlignment alignment_ = NSTextAlignment::Left;
    bool bordered_ = true;
    bool editable_ = true;
    bool drawsBackground_ = true;
    NSColor backgroundColor_ = NSColor::whiteColor();
    int maxLines_ = 1;
    double preferredMaxLayoutWidth_ = 0;
    NSAttributedString placeholder_;
    NSFocusRingType focusRingType_ = NSFocusRingType::Default;
    std::optional<NSColor> insertionPointColor_;
    QLineEdit* editor_ = nullptr;  // a child widget: deleted with the field
    bool secure_ = false;
};

}  // namespace appkit

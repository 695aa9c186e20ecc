#pragma once
// A text field in its label form: one line of text with a font, colour, alignment and an optional
// background and border. Editing arrives with the screens that need it.

#include <string>

#include "platform/appkit/nsAttributedString.h"
#include "platform/appkit/nsFont.h"
#include "platform/appkit/nsView.h"

namespace appkit {

enum class NSTextAlignment { Left, Right, Center };

class NSTextField : public NSView {
public:
    explicit NSTextField(NSRect frame = NSZeroRect) : NSView(frame) {}
    static NSTextField* labelWithString(const std::string& text);

    std::string stringValue() const { return text_.utf8(); }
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
    void setEditable(bool editable) { editable_ = editable; }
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

private:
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
};

}  // namespace appkit

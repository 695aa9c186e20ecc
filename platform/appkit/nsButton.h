#pragma once
// A push button: an attributed title and/or an image, an optional bezel, and an action run when a
// click ends inside it while it is enabled.

#include <functional>

#include "platform/appkit/nsAttributedString.h"
#include "platform/appkit/nsFont.h"
#include "platform/appkit/nsImage.h"
#include "platform/appkit/nsView.h"

namespace appkit {

class NSButton : public NSView {
public:
    using Action = std::function<void(NSButton&)>;
    explicit NSButton(NSRect frame = NSZeroRect);

    std::string title() const { return title_.utf8(); }
    void setTitle(const std::string& title);
    // The title with the button's font, as drawn.
    NSAttributedString attributedTitle() const { return title_; }
    void setAttributedTitle(NSAttributedString title);
    NSFont font() const { return font_; }
    void setFont(NSFont font);
    NSImage::Ptr image() const { return image_; }
    void setImage(NSImage::Ptr image);
    bool isBordered() const { return bordered_; }
    void setBordered(bool bordered);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isHighlighted() const { return highlighted_; }
    long tag() const { return tag_; }
    void setTag(long tag) { tag_ = tag; }

    void setAction(Action action) { action_ = std::move(action); }
    void performClick();

    void mouseDown(const NSEvent& event) override;
    void mouseUp(const NSEvent& event) override;
    void drawRect(NSRect dirtyRect) override;
    NSSize intrinsicContentSize() const override;

private:
    NSAttributedString title_;
    NSFont font_ = NSFont::systemFontOfSize(13);
    NSImage::Ptr image_;
    bool bordered_ = true;
    bool enabled_ = true;
    bool highlighted_ = false;
    long tag_ = 0;
    Action action_;
};

// Draws attributed text centred in a rectangle with a default font and colour.
void drawAttributedString(QPainter& painter, const NSAttributedString& text, NSRect into, const NSFont& font,
                          const NSColor& color, Qt::Alignment alignment);
// Over as many lines as fit the width (at most maxLines; 0: no limit), from the top, each run in its
// own colour and font.
void drawWrappedAttributedString(QPainter& painter, const NSAttributedString& text, NSRect into,
                                 const NSFont& font, const NSColor& color, Qt::Alignment horizontal,
                                 int maxLines);
NSSize attributedStringSize(const NSAttributedString& text, const NSFont& font);

}  // namespace appkit

#pragma once
// A view that shows an image, scaled down proportionally to fit and centred.

#include <optional>

#include "platform/appkit/nsColor.h"
#include "platform/appkit/nsImage.h"
#include "platform/appkit/nsView.h"

namespace appkit {

enum class NSImageScaling { ProportionallyDown, AxesIndependently, None, ProportionallyUpOrDown };

class NSImageView : public NSView {
public:
    explicit NSImageView(NSRect frame = NSZeroRect) : NSView(frame) {}

    NSImage::Ptr image() const { return image_; }
    void setImage(NSImage::Ptr image);
    NSImageScaling imageScaling() const { return scaling_; }
    void setImageScaling(NSImageScaling scaling);
    // Template images (symbols) are drawn in this colour when it is set.
    std::optional<NSColor> contentTintColor() const { return tint_; }
    void setContentTintColor(std::optional<NSColor> color);

    void drawRect(NSRect dirtyRect) override;
    NSSize intrinsicContentSize() const override;

private:
    NSImage::Ptr image_;
    NSImageScaling scaling_ = NSImageScaling::ProportionallyDown;
    std::optional<NSColor> tint_;
};

// Draws an image into a rectangle of the current painter with the given scaling.
void drawImage(QPainter& painter, const NSImage& image, NSRect into, NSImageScaling scaling);

}  // namespace appkit

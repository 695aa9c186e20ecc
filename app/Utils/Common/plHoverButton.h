#pragma once
// A button that takes its hover image or background, title, title colour and border while the
// mouse is over it; the alert window's action buttons.

#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/nsButton.h"

namespace hxapp {

class PLHoverButton : public appkit::NSButton {
public:
    explicit PLHoverButton(appkit::NSRect frame = appkit::NSZeroRect);

    appkit::NSColor normalBackColor{15 / 255.0, 186 / 255.0, 129 / 255.0, 0.87};
    appkit::NSColor hoverBackColor{15 / 255.0, 186 / 255.0, 129 / 255.0, 0.6};
    appkit::NSImage::Ptr normalImage;
    appkit::NSImage::Ptr hoverImage;
    std::optional<appkit::NSAttributedString> normalTitle;
    std::optional<appkit::NSAttributedString> hoverTitle;
    std::optional<appkit::NSColor> normalTitleColor;
    std::optional<appkit::NSColor> hoverTitleColor;
    appkit::NSColor normalBoardColor = appkit::NSColor::clearColor();
    std::optional<appkit::NSColor> hoverBoardColor;
    // Hover also on a disabled button.
    bool disableHover = false;
    std::function<void(bool)> hoverStateCallback;

    void mouseEntered(const appkit::NSEvent& event) override;
    void mouseExited(const appkit::NSEvent& event) override;
    void updateTrackingAreas() override;

private:
    std::shared_ptr<appkit::NSTrackingArea> trackingArea_;
};

}  // namespace hxapp

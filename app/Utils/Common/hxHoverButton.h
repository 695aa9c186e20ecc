#pragma once
// A button that applies whichever hover appearance values are set while the mouse is over it, and
// the normal ones when it leaves; values left unset keep the current appearance.

#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/nsButton.h"

namespace hxapp {

class HXHoverButton : public appkit::NSButton {
public:
    explicit HXHoverButton(appkit::NSRect frame = appkit::NSZeroRect);

    std::optional<appkit::NSColor> normalBackColor;
    std::optional<appkit::NSColor> hoverBackColor;
    appkit::NSImage::Ptr normalImage;
    appkit::NSImage::Ptr hoverImage;
    std::optional<appkit::NSAttributedString> normalTitle;
    std::optional<appkit::NSAttributedString> hoverTitle;
    std::optional<appkit::NSColor> normalTitleColor;
    std::optional<appkit::NSColor> hoverTitleColor;
    std::optional<appkit::NSColor> normalBoardColor;
    std::optional<appkit::NSColor> hoverBoardColor;
    // Hover also on a disabled or translucent button.
    bool disableHover = false;
    // No hover at all, whatever else is set.
    bool foridDisableHover = false;
    std::function<void(bool)> hoverStateCallback;

    void mouseEntered(const appkit::NSEvent& event) override;
    void mouseExited(const appkit::NSEvent& event) override;
    void updateTrackingAreas() override;

private:
    struct Appearance {
        const appkit::NSImage::Ptr& image;
        const std::optional<appkit::NSColor>& backColor;
        const std::optional<appkit::NSAttributedString>& title;
        const std::optional<appkit::NSColor>& titleColor;
        const std::optional<appkit::NSColor>& boardColor;
    };
    bool hoverAllowed() const;
    void apply(const Appearance& appearance);
    std::shared_ptr<appkit::NSTrackingArea> trackingArea_;
};

}  // namespace hxapp

/*
 * Stands in for the material with a flat translucent fill painted over the view's bounds; the
 * colour follows the material, and changing it triggers a repaint.
 */
#include "platform/appkit/nsVisualEffectView.h"

#include <QPainter>

namespace appkit {

void NSVisualEffectView::setMaterial(NSVisualEffectMaterial material) {
    material_ = material;
    update();
}

NSColor NSVisualEffectView::fillColor() const {
    // Dark and HudWindow share the dark fill; Light, Popover and the default Popover get the light
    // one.
    switch (material_) {
        case NSVisualEffectMaterial::Dark:
        case NSVisualEffectMaterial::HudWindow:
            return {0.11, 0.11, 0.12, 0.85};
        default:
            return {0.94, 0.94, 0.94, 0.85};
    }
}

void NSVisualEffectView::drawRect(NSRect) {
    NSRect b = bounds();
    painter().fillRect(QRectF(0, 0, b.size.width, b.size.height), fillColor().toQColor());
}

}  // namespace appkit

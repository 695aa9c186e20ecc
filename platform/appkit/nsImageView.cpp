/*
 * Draws an NSImage into a rectangle under one of four scaling modes, centred on the rectangle.
 * NSImageView stores an image, a scaling mode and an optional tint, and repaints after each
 * setter. For a template image with a tint, drawRect recolours a copy of the pixels before placing
 * it. The view's intrinsic size is the image's point size.
 */
#include "platform/appkit/nsImageView.h"

#include <QPainter>
#include <algorithm>

namespace appkit {

void drawImage(QPainter& painter, const NSImage& image, NSRect into, NSImageScaling scaling) {
    if (image.isEmpty()) return;
    NSSize s = image.size();
    double w = s.width, h = s.height;
    switch (scaling) {
        case NSImageScaling::AxesIndependently:
            w = into.size.width;
            h = into.size.height;
            break;
        case NSImageScaling::ProportionallyDown:
        case NSImageScaling::ProportionallyUpOrDown: {
            // The smaller ratio fits both axes and keeps the aspect ratio. A 40×20 image in
            // 100×100 gives min(2.5, 5) = 2.5, so it is drawn at 100×50; ProportionallyDown caps
            // the factor at 1, which leaves 40×20.
            double f = std::min(into.size.width / s.width, into.size.height / s.height);
            if (scaling == NSImageScaling::ProportionallyDown) f = std::min(f, 1.0);
            w *= f;
            h *= f;
            break;
        }
        case NSImageScaling::None:
            break;
    }
    QRectF target(into.midX() - w / 2, into.midY() - h / 2, w, h);
    painter.drawImage(target, image.qImage());
}

void NSImageView::setImage(NSImage::Ptr image) {
    image_ = std::move(image);
    // The intrinsic size follows the image, so layout must ask for it again.
    invalidateIntrinsicContentSize();
    update();
}

void NSImageView::setImageScaling(NSImageScaling scaling) {
    scaling_ = scaling;
    update();
}

void NSImageView::setContentTintColor(std::optional<NSColor> color) {
    tint_ = color;
    update();
}

void NSImageView::drawRect(NSRect) {
    if (!image_) return;
    if (!tint_ || !image_->isTemplate() || image_->isEmpty())
        return drawImage(painter(), *image_, bounds(), scaling_);
    QImage tinted = image_->qImage();
    {
        QPainter p(&tinted);
        // SourceIn keeps each pixel's alpha and takes the fill's colour, so the symbol's shape
        // comes out in the tint.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(tinted.rect(), tint_->toQColor());
    }
    NSImage copy(std::move(tinted));
    // The copy keeps the point size of the original.
    NSSize size = image_->size();
    double w = size.width, h = size.height;
    NSRect into = bounds();
    // None keeps factor 1; AxesIndependently also sets 1 but then stretches the image over the
    // whole bounds below.
    double f = scaling_ == NSImageScaling::AxesIndependently || scaling_ == NSImageScaling::None
                   ? 1
                   : std::min(into.size.width / w, into.size.height / h);
    if (scaling_ == NSImageScaling::ProportionallyDown) f = std::min(f, 1.0);
    if (scaling_ == NSImageScaling::AxesIndependently) {
        painter().drawImage(QRectF(0, 0, into.size.width, into.size.height), copy.qImage());
        return;
    }
    painter().drawImage(QRectF(into.midX() - w * f / 2, into.midY() - h * f / 2, w * f, h * f),
                        copy.qImage());
}

NSSize NSImageView::intrinsicContentSize() const {
    if (!image_ || image_->isEmpty()) return {NSViewNoIntrinsicMetric, NSViewNoIntrinsicMetric};
    return image_->size();
}

}  // namespace appkit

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
    invalidateIntrinsicContentSize();
    update();
}

void NSImageView::setImageScaling(NSImageScaling scaling) {
    scaling_ = scaling;
    update();
}

void NSImageView::drawRect(NSRect) {
    if (image_) drawImage(painter(), *image_, bounds(), scaling_);
}

NSSize NSImageView::intrinsicContentSize() const {
    if (!image_ || image_->isEmpty()) return {NSViewNoIntrinsicMetric, NSViewNoIntrinsicMetric};
    return image_->size();
}

}  // namespace appkit

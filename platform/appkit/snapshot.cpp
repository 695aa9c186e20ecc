/*
 * Renders a view subtree into an image at a scale, after laying it out and pushing each layer's
 * current state, and reads colours back from such images in view coordinates.
 */
#include "platform/appkit/snapshot.h"

#include <QPainter>
#include <cmath>

#include "platform/appkit/nsView.h"

namespace appkit {
namespace {
void present(NSView* view) {
    // Visits every view depth-first, so nested layers are refreshed too.
    if (view->layer()) view->layerChanged(true);
    for (NSView* sub : view->subviews()) present(sub);
}
}  // namespace

QImage Snapshot::render(NSView* view, double scale) {
    view->layoutSubtreeIfNeeded();
    present(view);
    // Each side is at least one pixel: a 100.2-point-wide view at scale 2 is 200 pixels wide, and
    // a zero-wide one is 1.
    QImage image(std::max(1, int(std::lround(view->width() * scale))),
                 std::max(1, int(std::lround(view->height() * scale))), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The scale as the image's pixel ratio, not as a painter transform: graphics effects (shadows)
    // draw nothing under a scaled painter.
    image.setDevicePixelRatio(scale);
    {
        QPainter painter(&image);
        view->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // Set back to 1 so that the returned image's size is in pixels; colorAt scales points itself.
    image.setDevicePixelRatio(1);
    return image;
}

bool Snapshot::writePng(NSView* view, const std::string& path, double scale) {
    return render(view, scale).save(QString::fromStdString(path), "PNG");
}

NSColor Snapshot::colorAt(const QImage& image, NSPoint point, double scale) {
    // Example: the point (10.6, 3) at scale 2 reads pixel (21, 6); anything outside the image
    // gives the clear colour.
    int x = int(std::floor(point.x * scale)), y = int(std::floor(point.y * scale));
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return NSColor::clearColor();
    QColor c = image.pixelColor(x, y);
    return {c.redF(), c.greenF(), c.blueF(), c.alphaF()};
}

}  // namespace appkit

#include "app/Utils/Common/appArtwork.h"

#include <QPainter>
#include <QPainterPath>
#include <mutex>

#include "platform/appkit/nsImage.h"

namespace hxapp {
namespace {

using appkit::NSImage;
using appkit::NSSize;

const QColor kGreen(52, 209, 120);
const QColor kRed(240, 84, 84);
const QColor kAmber(255, 176, 32);

QPen line(QColor color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void disc(QPainter& p, NSSize s, QColor color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, s.width, s.height));
}

}  // namespace

void registerAppArtwork() {
    static std::once_flag once;
    std::call_once(once, [] {
        NSImage::registerNamed("hud_success_icon", {24, 24}, [](QPainter& p, NSSize s) {
            disc(p, s, kGreen);
            p.setPen(line(Qt::white, 2.4));
            p.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}));
        });
        NSImage::registerNamed("hud_error_icon", {24, 24}, [](QPainter& p, NSSize s) {
            disc(p, s, kRed);
            p.setPen(line(Qt::white, 2.4));
            p.drawLine(QPointF(8, 8), QPointF(16, 16));
            p.drawLine(QPointF(16, 8), QPointF(8, 16));
        });
        NSImage::registerNamed("icon_load_error_icon", {20, 20}, [](QPainter& p, NSSize s) {
            disc(p, s, kAmber);
            p.setPen(line(Qt::white, 2.2));
            p.drawLine(QPointF(10, 5), QPointF(10, 11.5));
            p.drawPoint(QPointF(10, 15));
        });
        NSImage::registerNamed("icon_status_loading", {24, 24}, [](QPainter& p, NSSize) {
            // Three quarters of a ring, so that its turning shows.
            p.setPen(line(QColor(255, 255, 255, 50), 2.5));
            p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
            p.setPen(line(kGreen, 2.5));
            p.drawArc(QRectF(2.5, 2.5, 19, 19), 90 * 16, 270 * 16);
        });
        NSImage::registerNamed("icon_alert_close", {16, 16}, [](QPainter& p, NSSize) {
            p.setPen(line(QColor(255, 255, 255, 200), 1.8));
            p.drawLine(QPointF(4, 4), QPointF(12, 12));
            p.drawLine(QPointF(12, 4), QPointF(4, 12));
        });
    });
}

}  // namespace hxapp

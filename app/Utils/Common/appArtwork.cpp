/*
 * Draws the application's built-in images with QPainter and registers each with NSImage under a
 * name and a fixed size. Each entry stores a drawing closure that receives the painter and the
 * registered size. Most closures use coordinates fixed for that size: the 24×24 HUD icons put
 * their strokes between 7 and 17. Small helpers are shared by the icons and screens: a
 * round-capped pen, a filled disc, a radial glow, the bolt mark and the bold word. Only
 * registerAppArtwork is visible outside, and std::call_once lets its registrations run just once
 * per process.
 */
#include "app/Utils/Common/appArtwork.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <mutex>

#include "platform/appkit/nsImage.h"

namespace hxapp {
namespace {

using appkit::NSImage;
using appkit::NSSize;

// Status colours shared by the success disc, the error disc, the loading ring's arc and the
// warning disc.
const QColor kGreen(52, 209, 120);
const QColor kRed(240, 84, 84);
const QColor kAmber(255, 176, 32);

// Round caps and joins, so the short strokes of check marks and crosses end softly instead of
// squarely.
QPen line(QColor color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Fills an ellipse spanning the whole size, which becomes a circle for the square icons that use
// it.
void disc(QPainter& p, NSSize s, QColor color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, s.width, s.height));
}

// The product mark: a rounded green square with a white bolt.
void drawMark(QPainter& p, QRectF r) {
    // Diagonal gradient from the top-left to the bottom-right corner. The corner radius is 24% of
    // the width, about 16.3 for the 68-point mark.
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0, QColor(1, 242, 141));
    fill.setColorAt(1, QColor(11, 195, 107));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, r.width() * 0.24, r.width() * 0.24);
    // The bolt's six points are fractions of the rectangle, so it scales with any rect. For the
    // 40×40 mark at (0, 4), the first point is (22.4, 10.4).
    double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({QPointF(x + w * 0.56, y + h * 0.16), QPointF(x + w * 0.3, y + h * 0.56),
                             QPointF(x + w * 0.48, y + h * 0.56), QPointF(x + w * 0.42, y + h * 0.84),
                             QPointF(x + w * 0.7, y + h * 0.42), QPointF(x + w * 0.52, y + h * 0.42)}));
}

// The pixel size is truncated to an int. Letter spacing is 108% of normal, and the word is centred
// in r in white.
void drawWord(QPainter& p, QRectF r, double size) {
    QFont font;
    font.setPixelSize(int(size));
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::PercentageSpacing, 108);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(r, Qt::AlignCenter, "Lumora");
}

// The gradient runs from the centre to half the larger side and fades to the same colour at zero
// alpha. For 375×463 the radius is 231.5, so at a side edge, 187.5 from the centre, the fade is
// only about 81% done.
void glow(QPainter& p, NSSize s, QColor centre) {
    QRadialGradient fill(QPointF(s.width / 2, s.height / 2), std::max(s.width, s.height) / 2);
    fill.setColorAt(0, centre);
    fill.setColorAt(1, QColor(centre.red(), centre.green(), centre.blue(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(0, 0, s.width, s.height));
}

// The sign-in screens, the splash screen and the personal centre.
void registerScreenArtwork() {
    // Vertical gradient over the full 528-point height, with its middle stop at 60%.
    NSImage::registerNamed("login_bg_top", {375, 528}, [](QPainter& p, NSSize s) {
        QLinearGradient fill(0, 0, 0, s.height);
        fill.setColorAt(0, QColor(6, 64, 44));
        fill.setColorAt(0.6, QColor(2, 22, 16));
        fill.setColorAt(1, QColor(0, 3, 2));
        p.fillRect(QRectF(0, 0, s.width, s.height), fill);
    });
    // The mark fills the whole 68×68 image.
    NSImage::registerNamed("login_logo_icon", {68, 68},
                           [](QPainter& p, NSSize s) { drawMark(p, QRectF(0, 0, s.width, s.height)); });
    NSImage::registerNamed("login_logo_text", {88, 30},
                           [](QPainter& p, NSSize s) { drawWord(p, QRectF(0, 0, s.width, s.height), 20); });
    // The drawing ignores the size and assumes 18×18. Two quadratic curves meet at (1.5, 9) and
    // (16.5, 9) to form the eye, and a filled pupil of radius 2.3 sits at the centre.
    NSImage::registerNamed("login_eye_icon", {18, 18}, [](QPainter& p, NSSize) {
        p.setPen(line(QColor(157, 157, 158), 1.4));
        QPainterPath eye;
        eye.moveTo(1.5, 9);
        eye.quadTo(9, 1.5, 16.5, 9);
        eye.quadTo(9, 16.5, 1.5, 9);
        p.drawPath(eye);
        p.setBrush(QColor(157, 157, 158));
        p.drawEllipse(QPointF(9, 9), 2.3, 2.3);
    });
    // A left-pointing chevron drawn in the 15×15 box.
    NSImage::registerNamed("login_back_icon", {15, 15}, [](QPainter& p, NSSize) {
        p.setPen(line(Qt::white, 1.8));
        p.drawPolyline(QPolygonF({QPointF(10, 1.5), QPointF(4, 7.5), QPointF(10, 13.5)}));
    });
    NSImage::registerNamed("splash_glow_outer", {375, 463},
                           [](QPainter& p, NSSize s) { glow(p, s, QColor(11, 195, 107, 70)); });
    NSImage::registerNamed("splash_glow_inner", {206, 113},
                           [](QPainter& p, NSSize s) { glow(p, s, QColor(1, 242, 141, 110)); });
    // A 40-point mark at y 4, centred in the 48-point height. The word takes the remaining 116
    // points to its right.
    NSImage::registerNamed("splash_logo", {160, 48}, [](QPainter& p, NSSize s) {
        drawMark(p, QRectF(0, 4, 40, 40));
        drawWord(p, QRectF(44, 0, s.width - 44, s.height), 26);
    });
    // The 60-point mark starts at x 6, which centres it in the 72-point width. The word sits in a
    // 20-point strip below it, from y 62.
    NSImage::registerNamed("lumora_mine_logo", {72, 82}, [](QPainter& p, NSSize s) {
        drawMark(p, QRectF(6, 0, 60, 60));
        drawWord(p, QRectF(0, 62, s.width, 20), 14);
    });
}

}  // namespace

void registerAppArtwork() {
    static std::once_flag once;
    // Every registration, including the screen artwork, sits inside this once block, so a later
    // call from the alert or elsewhere does nothing.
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
            // A faint full ring serves as the track beneath the green arc.
            p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
            p.setPen(line(kGreen, 2.5));
            // Qt measures arc angles in sixteenths of a degree. The arc starts at twelve o'clock
            // and sweeps 270 degrees counter-clockwise.
            p.drawArc(QRectF(2.5, 2.5, 19, 19), 90 * 16, 270 * 16);
        });
        // The sign-in, splash and personal-centre images register within the same single run.
        registerScreenArtwork();
        NSImage::registerNamed("icon_alert_close", {16, 16}, [](QPainter& p, NSSize) {
            p.setPen(line(QColor(255, 255, 255, 200), 1.8));
            p.drawLine(QPointF(4, 4), QPointF(12, 12));
            p.drawLine(QPointF(12, 4), QPointF(4, 12));
        });
    });
}

}  // namespace hxapp

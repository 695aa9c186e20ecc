/*
 * Registers the console's named pictures with NSImage, each under a name with a nominal size and a
 * QPainter callback that draws into the size it is given. Backgrounds are diagonal two-colour
 * gradients; the icons are thin round-capped strokes placed as fractions or insets of that size.
 * The once-flag makes repeated calls register each name a single time.
 */
#include "app/Main/Home/ViewControllers/consoleArtwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <mutex>

#include "platform/appkit/nsImage.h"

namespace hxapp {

using appkit::NSImage;
using appkit::NSSize;

namespace {

const QColor kConsoleGreen(1, 242, 141);

// Runs the gradient along the diagonal from the top-left corner (colour `from`) to the
// bottom-right (colour `to`) and fills the whole picture with it.
void gradient(QPainter& p, NSSize s, QColor from, QColor to) {
    QLinearGradient g(0, 0, s.width, s.height);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(QRectF(0, 0, s.width, s.height), g);
}

// Draws a chevron from two strokes meeting at the centre column. With `up` the ends sit at 62% of
// the height and the tip at 38%, so it points up; in a 20×20 picture that is (6, 12.4) → (10, 7.6)
// → (14, 12.4), and `up` false mirrors it.
void arrow(QPainter& p, NSSize s, bool up) {
    QPen pen(QColor(109, 112, 130), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    double y0 = up ? s.height * 0.62 : s.height * 0.38, y1 = up ? s.height * 0.38 : s.height * 0.62;
    p.drawLine(QPointF(s.width * 0.3, y0), QPointF(s.width * 0.5, y1));
    p.drawLine(QPointF(s.width * 0.5, y1), QPointF(s.width * 0.7, y0));
}

}  // namespace

void registerConsoleArtwork() {
    // A second call to registerConsoleArtwork finds the flag set and registers nothing again.
    static std::once_flag once;
    std::call_once(once, [] {
        NSImage::registerNamed("home_header_bg", {375, 178}, [](QPainter& p, NSSize s) {
            gradient(p, s, QColor(11, 60, 52), QColor(9, 21, 30));
        });
        NSImage::registerNamed("card_bg_has_connection", {343, 120}, [](QPainter& p, NSSize s) {
            gradient(p, s, QColor(4, 120, 80), QColor(8, 52, 46));
        });
        NSImage::registerNamed("card_bg_connectioning", {343, 120}, [](QPainter& p, NSSize s) {
            gradient(p, s, QColor(16, 70, 60), QColor(12, 34, 40));
        });
        NSImage::registerNamed("node_bg_has_connection", {323, 46}, [](QPainter& p, NSSize s) {
            gradient(p, s, QColor(4, 120, 80), QColor(7, 87, 63));
        });
        NSImage::registerNamed("image_home_acc_content_startAccAnimation", {20, 20},
                               [](QPainter& p, NSSize s) {
                                   p.setRenderHint(QPainter::Antialiasing);
                                   QPen pen(kConsoleGreen, 2.2);
                                   pen.setCapStyle(Qt::RoundCap);
                                   p.setPen(pen);
                                   // Qt arc angles are in sixteenths of a degree: the arc starts
                                   // at 90° (top) and sweeps 270° counter-clockwise, leaving a
                                   // quarter open. The 2 px inset keeps the 2.2 px stroke inside
                                   // the picture.
                                   p.drawArc(QRectF(2, 2, s.width - 4, s.height - 4), 90 * 16, 270 * 16);
                               });
        NSImage::registerNamed("refresh_ic", {28, 28}, [](QPainter& p, NSSize s) {
            p.setRenderHint(QPainter::Antialiasing);
            QPen pen(QColor(109, 112, 130), 2);
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
            // Sweeps 300° from 30°, leaving a 60° gap; in the 28 px picture the tick is the
            // vertical stroke at x = 20 from y = 7 to 12.
            p.drawArc(QRectF(7, 7, s.width - 14, s.height - 14), 30 * 16, 300 * 16);
            p.drawLine(QPointF(s.width - 8, 7), QPointF(s.width - 8, 12));
        });
        NSImage::registerNamed("home_arrow_down_ic", {20, 20},
                               [](QPainter& p, NSSize s) { arrow(p, s, false); });
        NSImage::registerNamed("home_arrow_up_ic", {20, 20},
                               [](QPainter& p, NSSize s) { arrow(p, s, true); });
        NSImage::registerNamed("image_home_line_noData", {64, 64}, [](QPainter& p, NSSize s) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(109, 112, 130), 2));
            // In the 64 px picture this is a 44×36 box at (10, 14) with a bar across it at y = 28
            // from x = 18 to 46.
            p.drawRoundedRect(QRectF(10, 14, s.width - 20, s.height - 28), 6, 6);
            p.drawLine(QPointF(18, 28), QPointF(s.width - 18, 28));
        });
    });
}

}  // namespace hxapp

/*
 * Makes images by running painting closures into bitmaps at twice the point size. Named artwork
 * comes from a registry that registerNamed fills under a mutex. System symbols come from a fixed
 * table of black glyphs drawn on a 16-point square. An unknown name gives an empty image. Symbol
 * images keep their name and description, so imageWithSymbolConfiguration can redraw the same
 * glyph at another size.
 */
#include "platform/appkit/nsImage.h"

#include <QPainter>
#include <QPainterPath>
#include <map>
#include <mutex>

namespace appkit {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::pair<NSSize, NSImage::Artwork>> named;
};

Registry& registry() {
    static Registry r;
    return r;
}

QPen strokePen(double width) {
    // Round caps and joins so the glyph lines end softly at any scale.
    QPen pen(QColor(Qt::black), width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Symbols are black line glyphs on a 16-point square.
const std::map<std::string, NSImage::Artwork>& symbols() {
    static const std::map<std::string, NSImage::Artwork> table = {
        {"checkmark",
         [](QPainter& p, NSSize) {
             p.setPen(strokePen(2));
             p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
         }},
        {"xmark",
         [](QPainter& p, NSSize) {
             p.setPen(strokePen(2));
             p.drawLine(QPointF(4, 4), QPointF(12, 12));
             p.drawLine(QPointF(12, 4), QPointF(4, 12));
         }},
        {"chevron.right",
         [](QPainter& p, NSSize) {
             p.setPen(strokePen(2));
             p.drawPolyline(QPolygonF({QPointF(6, 3), QPointF(11, 8), QPointF(6, 13)}));
         }},
        {"chart.bar.fill",
         [](QPainter& p, NSSize) {
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawRoundedRect(QRectF(2, 8, 3, 6), 1, 1);
             p.drawRoundedRect(QRectF(6.5, 2, 3, 12), 1, 1);
             p.drawRoundedRect(QRectF(11, 5, 3, 9), 1, 1);
         }},
        {"person.fill",
         [](QPainter& p, NSSize) {
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawEllipse(QRectF(5, 1.5, 6, 6));
             QPainterPath body;
             body.moveTo(2, 14.5);
             body.cubicTo(2, 10, 5, 8.5, 8, 8.5);
             body.cubicTo(11, 8.5, 14, 10, 14, 14.5);
             body.closeSubpath();
             p.drawPath(body);
         }},
        {"checkmark.circle.fill",
         [](QPainter& p, NSSize) {
             QPainterPath disc;
             disc.addEllipse(QRectF(1, 1, 14, 14));
             QPainterPath tick;
             tick.moveTo(4.5, 8.2);
             tick.lineTo(7, 10.7);
             tick.lineTo(11.5, 5.5);
             QPainterPathStroker stroker(strokePen(1.8));
             // The tick's stroke outline is cut out of the disc, so the tick shows through as
             // transparent.
             p.fillPath(disc.subtracted(stroker.createStroke(tick)), Qt::black);
         }},
        {"chevron.left",
         [](QPainter& p, NSSize) {
             p.setPen(strokePen(2));
             p.drawPolyline(QPolygonF({QPointF(10, 3), QPointF(5, 8), QPointF(10, 13)}));
         }},
    };
    return table;
}

}  // namespace

NSImage::Ptr NSImage::draw(NSSize size, const Artwork& artwork) {
    constexpr double scale = 2;
    // Pixels are points times 2, rounded, at least 1: 16×16 points gives 32×32 pixels, and size()
    // divides back to 16×16.
    QImage image(std::max(1, int(size.width * scale + 0.5)), std::max(1, int(size.height * scale + 0.5)),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Artwork draws in points, and this scale maps them to pixels.
        painter.scale(scale, scale);
        artwork(painter, size);
    }
    auto result = std::make_shared<NSImage>(std::move(image));
    result->scale_ = scale;
    return result;
}

NSImage::Ptr NSImage::imageNamed(const std::string& name) {
    std::pair<NSSize, Artwork> entry;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.named.find(name);
        if (it == r.named.end()) return std::make_shared<NSImage>();
        // The entry is copied under the lock and drawn after releasing it, so the artwork never
        // runs while the mutex is held.
        entry = it->second;
    }
    return draw(entry.first, entry.second);
}

NSImage::Ptr NSImage::imageWithSystemSymbolName(const std::string& name,
                                                const std::string& accessibilityDescription) {
    auto it = symbols().find(name);
    if (it == symbols().end()) return std::make_shared<NSImage>();
    auto image = draw({16, 16}, it->second);
    image->symbolName_ = name;
    image->accessibilityDescription_ = accessibilityDescription;
    return image;
}

NSImage::Ptr NSImage::imageWithSymbolConfiguration(const NSImageSymbolConfiguration& configuration) const {
    auto it = symbols().find(symbolName_);
    // A name not in the symbol table gives an unchanged copy of this image; this includes images
    // not made from a symbol.
    if (it == symbols().end()) return std::make_shared<NSImage>(*this);
    // The side is at least 1 point, and the glyph is scaled from its 16-point design: pointSize 24
    // scales by 1.5 and comes out 48 pixels wide.
    double side = std::max(1.0, configuration.pointSize);
    const Artwork& artwork = it->second;
    auto image = draw({side, side}, [&artwork, side](QPainter& p, NSSize) {
        p.scale(side / 16, side / 16);
        artwork(p, {16, 16});
    });
    image->symbolName_ = symbolName_;
    image->accessibilityDescription_ = accessibilityDescription_;
    image->configuration_ = configuration;
    return image;
}

void NSImage::registerNamed(const std::string& name, NSSize size, Artwork artwork) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Replaces any earlier entry of the same name; images already drawn keep the old artwork.
    r.named[name] = {size, std::move(artwork)};
}

NSSize NSImage::size() const {
    // A null bitmap, as in an image from an unknown name, measures zero.
    if (image_.isNull()) return {};
    return {image_.width() / scale_, image_.height() / scale_};
}

}  // namespace appkit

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
    QImage image(std::max(1, int(size.width * scale + 0.5)), std::max(1, int(size.height * scale + 0.5)),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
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
        entry = it->second;
    }
    return draw(entry.first, entry.second);
}

NSImage::Ptr NSImage::imageWithSystemSymbolName(const std::string& name) {
    auto it = symbols().find(name);
    if (it == symbols().end()) return std::make_shared<NSImage>();
    return draw({16, 16}, it->second);
}

void NSImage::registerNamed(const std::string& name, NSSize size, Artwork artwork) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.named[name] = {size, std::move(artwork)};
}

NSSize NSImage::size() const {
    if (image_.isNull()) return {};
    return {image_.width() / scale_, image_.height() / scale_};
}

}  // namespace appkit

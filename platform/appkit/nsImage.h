#pragma once
// An image of a size in points. Named images come from a registry of our own artwork; system symbol
// names map to glyphs drawn here. An unknown name gives an empty image.

#include <QImage>
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/geometry.h"

class QPainter;

namespace appkit {

class NSImage {
public:
    using Ptr = std::shared_ptr<NSImage>;
    using Artwork = std::function<void(QPainter&, NSSize)>;

    NSImage() = default;
    explicit NSImage(QImage image) : image_(std::move(image)) {}
    // Draws the artwork at twice the point size, for sharp scaling.
    static Ptr draw(NSSize size, const Artwork& artwork);

    static Ptr imageNamed(const std::string& name);
    static Ptr imageWithSystemSymbolName(const std::string& name);
    static void registerNamed(const std::string& name, NSSize size, Artwork artwork);

    bool isEmpty() const { return image_.isNull(); }
    NSSize size() const;
    const QImage& qImage() const { return image_; }

private:
    QImage image_;
    double scale_ = 1;
};

}  // namespace appkit

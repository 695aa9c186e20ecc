#pragma once
// An image of a size in points. Named images come from a registry of our own artwork; system symbol
// names map to glyphs drawn here. An unknown name gives an empty image.

#include <QImage>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/geometry.h"
#include "platform/appkit/nsFont.h"

class QPainter;

namespace appkit {

// A symbol drawn at a point size (its square side) and weight.
struct NSImageSymbolConfiguration {
    double pointSize = 16;
    NSFontWeight weight = NSFontWeight::Regular;
    static NSImageSymbolConfiguration configurationWithPointSize(double size, NSFontWeight weight) {
        return {size, weight};
    }
};

class NSImage {
public:
    using Ptr = std::shared_ptr<NSImage>;
    using Artwork = std::function<void(QPainter&, NSSize)>;

    NSImage() = default;
    explicit NSImage(QImage image) : image_(std::move(image)) {}
    // Draws the artwork at twice the point size, for sharp scaling.
    static Ptr draw(NSSize size, const Artwork& artwork);

    static Ptr imageNamed(const std::string& name);
    // Symbols are template images: an image view with a tint colour draws them in it.
    static Ptr imageWithSystemSymbolName(const std::string& name,
                                         const std::string& accessibilityDescription = {});
    // The same symbol at another size; other images come back unchanged.
    Ptr imageWithSymbolConfiguration(const NSImageSymbolConfiguration& configuration) const;
    static void registerNamed(const std::string& name, NSSize size, Artwork artwork);

    bool isEmpty() const { return image_.isNull(); }
    NSSize size() const;
    const QImage& qImage() const { return image_; }
    bool isTemplate() const { return !symbolName_.empty(); }
    const std::string& symbolName() const { return symbolName_; }
    const std::string& accessibilityDescription() const { return accessibilityDescription_; }
    std::optional<NSImageSymbolConfiguration> symbolConfiguration() const { return configuration_; }

private:
    QImage image_;
    double scale_ = 1;
    std::string symbolName_;
    std::string accessibilityDescription_;
    std::optional<NSImageSymbolConfiguration> configuration_;
};

}  // namespace appkit

#pragma once
// A font: the system font (Noto Sans CJK on this platform) at a point size and weight.

#include <QFont>

namespace appkit {

enum class NSFontWeight { UltraLight, Thin, Light, Regular, Medium, Semibold, Bold, Heavy, Black };

class NSFont {
public:
    NSFont() : NSFont(systemFontOfSize(13)) {}
    static NSFont systemFontOfSize(double size, NSFontWeight weight = NSFontWeight::Regular);
    static NSFont boldSystemFontOfSize(double size) { return systemFontOfSize(size, NSFontWeight::Bold); }

    double pointSize() const { return size_; }
    NSFontWeight weight() const { return weight_; }
    QFont toQFont() const;
    bool operator==(const NSFont&) const = default;

private:
    NSFont(double size, NSFontWeight weight) : size_(size), weight_(weight) {}
    double size_;
    NSFontWeight weight_;
};

}  // namespace appkit

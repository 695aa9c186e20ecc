#pragma once
// An RGBA colour with components from 0 to 1; also serves where a graphics-layer colour is asked for.

#include <QColor>

namespace appkit {

class NSColor {
public:
    constexpr NSColor() = default;
    constexpr NSColor(double red, double green, double blue, double alpha)
        : red_(red), green_(green), blue_(blue), alpha_(alpha) {}

    static constexpr NSColor colorWithRed(double r, double g, double b, double a) { return {r, g, b, a}; }
    static constexpr NSColor clearColor() { return {0, 0, 0, 0}; }
    static constexpr NSColor blackColor() { return {0, 0, 0, 1}; }
    static constexpr NSColor whiteColor() { return {1, 1, 1, 1}; }

    double redComponent() const { return red_; }
    double greenComponent() const { return green_; }
    double blueComponent() const { return blue_; }
    double alphaComponent() const { return alpha_; }
    NSColor withAlphaComponent(double alpha) const { return {red_, green_, blue_, alpha}; }

    QColor toQColor() const {
        return QColor::fromRgbF(float(red_), float(green_), float(blue_), float(alpha_));
    }
    // Linear interpolation of every component, as a colour animation presents it.
    NSColor blended(const NSColor& to, double fraction) const;

    bool operator==(const NSColor&) const = default;

private:
    double red_ = 0;
    double green_ = 0;
    double blue_ = 0;
    double alpha_ = 0;
};

}  // namespace appkit

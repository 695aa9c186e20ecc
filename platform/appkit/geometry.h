/*
 * Plain value types for points, sizes and rectangles, compared member by member with defaulted
 * equality; NSRect derives its edges and centre from origin plus size, and NSMakeRect builds one
 * from four numbers.
 */
#pragma once
// Points, sizes and rectangles in view coordinates (origin top left, y down).

namespace appkit {

struct NSPoint {
    double x = 0;
    double y = 0;
    bool operator==(const NSPoint&) const = default;
};

struct NSSize {
    double width = 0;
    double height = 0;
    bool operator==(const NSSize&) const = default;
};

struct NSRect {
    NSPoint origin;
    NSSize size;
    bool operator==(const NSRect&) const = default;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    // Half-open on the far edges: NSMakeRect(0, 0, 10, 10) contains (0, 0) and (9.9, 5) but not
    // (10, 5).
    bool contains(NSPoint p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
};

inline NSRect NSMakeRect(double x, double y, double w, double h) {
    return NSRect{{x, y}, {w, h}};
}
inline constexpr NSRect NSZeroRect{};

}  // namespace appkit

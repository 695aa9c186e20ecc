/*
 * Holds text plus attribute runs. Each run sets a font and/or colour over a range, and a lookup
 * folds every run covering a code unit in order, so later runs win per attribute. The mutable form
 * appends runs after clamping them to the text. Equality compares the text and the effective
 * attributes at each code unit, so different run lists that resolve alike compare equal.
 */
#include "platform/appkit/nsAttributedString.h"

#include <algorithm>

namespace appkit {

NSAttributedString::NSAttributedString(const std::string& text, NSTextAttributes attributes)
    : NSAttributedString(QString::fromStdString(text), std::move(attributes)) {}

NSAttributedString::NSAttributedString(QString text, NSTextAttributes attributes) : text_(std::move(text)) {
    // A run is added only when something is set; it spans the whole text.
    if (attributes.font || attributes.foregroundColor)
        runs_.push_back({{0, text_.size()}, std::move(attributes)});
}

NSTextAttributes NSAttributedString::attributesAt(qsizetype index) const {
    NSTextAttributes result;
    for (const auto& run : runs_) {
        // Ranges are half-open: location is covered and location + length is not.
        if (index < run.range.location || index >= run.range.location + run.range.length) continue;
        if (run.attributes.font) result.font = run.attributes.font;
        if (run.attributes.foregroundColor) result.foregroundColor = run.attributes.foregroundColor;
    }
    return result;
}

bool NSAttributedString::operator==(const NSAttributedString& other) const {
    if (text_ != other.text_) return false;
    for (qsizetype i = 0; i < text_.size(); ++i) {
        auto a = attributesAt(i), b = other.attributesAt(i);
        if (a.font != b.font || a.foregroundColor != b.foregroundColor) return false;
    }
    return true;
}

namespace {
// Clamps into the text. For example, {8, 10} on 12 units gives {8, 4}. A negative location becomes
// 0 and its length is then limited to what remains.
NSRange clampRange(NSRange r, qsizetype length) {
    qsizetype start = std::clamp<qsizetype>(r.location, 0, length);
    return {start, std::clamp<qsizetype>(r.length, 0, length - start)};
}
}  // namespace

void NSMutableAttributedString::addForegroundColor(const NSColor& color, NSRange range) {
    runs_.push_back({clampRange(range, text_.size()), {std::nullopt, color}});
}

void NSMutableAttributedString::addFont(const NSFont& font, NSRange range) {
    runs_.push_back({clampRange(range, text_.size()), {font, std::nullopt}});
}

}  // namespace appkit

/*
 * Converts size and weight to a Qt font of a fixed family: the size becomes a pixel size rounded
 * to nearest, at least 1 (13.4 gives 13, 0.2 gives 1), and the weight indexes a table in enum
 * order.
 */
#include "platform/appkit/nsFont.h"

namespace appkit {

NSFont NSFont::systemFontOfSize(double size, NSFontWeight weight) {
    return NSFont(size, weight);
}

QFont NSFont::toQFont() const {
    static constexpr QFont::Weight weights[] = {QFont::ExtraLight, QFont::Thin,      QFont::Light,
                                                QFont::Normal,     QFont::Medium,    QFont::DemiBold,
                                                QFont::Bold,       QFont::ExtraBold, QFont::Black};
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setStyleHint(QFont::SansSerif);
    // Points of the interface are pixels of the view.
    font.setPixelSize(std::max(1, int(size_ + 0.5)));
    font.setWeight(weights[int(weight_)]);
    return font;
}

}  // namespace appkit

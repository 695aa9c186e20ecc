#include "platform/appkit/nsTextField.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "platform/appkit/nsButton.h"

namespace appkit {

NSTextField* NSTextField::labelWithString(const std::string& text) {
    auto* label = new NSTextField;  // owned by the superview it is added to
    label->setStringValue(text);
    label->setBordered(false);
    label->setEditable(false);
    label->setDrawsBackground(false);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    return label;
}

void NSTextField::setStringValue(const std::string& text) {
    setAttributedStringValue(NSAttributedString(text));
}

void NSTextField::setAttributedStringValue(NSAttributedString text) {
    text_ = std::move(text);
    invalidateIntrinsicContentSize();
    update();
}

void NSTextField::setFont(NSFont font) {
    font_ = font;
    invalidateIntrinsicContentSize();
    update();
}

void NSTextField::setTextColor(NSColor color) {
    textColor_ = color;
    update();
}

void NSTextField::setAlignment(NSTextAlignment alignment) {
    alignment_ = alignment;
    update();
}

void NSTextField::setBordered(bool bordered) {
    bordered_ = bordered;
    update();
}

void NSTextField::setDrawsBackground(bool draws) {
    drawsBackground_ = draws;
    update();
}

void NSTextField::setBackgroundColor(NSColor color) {
    backgroundColor_ = color;
    update();
}

void NSTextField::setMaximumNumberOfLines(int lines) {
    maxLines_ = std::max(0, lines);
    invalidateIntrinsicContentSize();
    update();
}

void NSTextField::setPreferredMaxLayoutWidth(double width) {
    preferredMaxLayoutWidth_ = std::max(0.0, width);
    invalidateIntrinsicContentSize();
}

namespace {
constexpr int kWrapFlags = Qt::TextWordWrap;

Qt::Alignment horizontal(NSTextAlignment alignment) {
    return alignment == NSTextAlignment::Center  ? Qt::AlignHCenter
           : alignment == NSTextAlignment::Right ? Qt::AlignRight
                                                 : Qt::AlignLeft;
}
}  // namespace

void NSTextField::drawRect(NSRect) {
    QPainter& p = painter();
    NSRect b = bounds();
    QRectF r(0, 0, b.size.width, b.size.height);
    if (drawsBackground_ && backgroundColor_.alphaComponent() > 0) p.fillRect(r, backgroundColor_.toQColor());
    if (bordered_) {
        p.setPen(QPen(QColor(0, 0, 0, 60), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    NSRect inset{{2, 0}, {std::max(0.0, b.size.width - 4), b.size.height}};
    if (maxLines_ != 1 && attributedStringSize(text_, font_).width > inset.size.width) {
        // Wrapped text in the field's font and colour, from the top.
        p.setFont(font_.toQFont());
        p.setPen(textColor_.toQColor());
        p.drawText(QRectF(inset.minX(), 0, inset.size.width, b.size.height),
                   int(horizontal(alignment_) | Qt::AlignTop) | kWrapFlags, text_.string());
        return;
    }
    drawAttributedString(p, text_, inset, font_, textColor_, Qt::AlignVCenter | horizontal(alignment_));
}

NSSize NSTextField::intrinsicContentSize() const {
    NSSize s = attributedStringSize(text_.length() ? text_ : NSAttributedString(std::string(" ")), font_);
    double wrapAt = preferredMaxLayoutWidth_ - 4;
    if (maxLines_ != 1 && preferredMaxLayoutWidth_ > 0 && s.width > wrapAt) {
        QFontMetricsF metrics(font_.toQFont());
        QRectF r = metrics.boundingRect(QRectF(0, 0, wrapAt, 1e6), kWrapFlags, text_.string());
        double height = r.height();
        if (maxLines_ > 0) height = std::min(height, maxLines_ * metrics.lineSpacing());
        return {preferredMaxLayoutWidth_, std::ceil(std::max(s.height, height))};
    }
    return {s.width + 4, s.height};
}

}  // namespace appkit

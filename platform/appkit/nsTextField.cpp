#include "platform/appkit/nsTextField.h"

#include <QPainter>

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
    Qt::Alignment align = Qt::AlignVCenter;
    align |= alignment_ == NSTextAlignment::Center  ? Qt::AlignHCenter
             : alignment_ == NSTextAlignment::Right ? Qt::AlignRight
                                                    : Qt::AlignLeft;
    NSRect inset{{2, 0}, {std::max(0.0, b.size.width - 4), b.size.height}};
    drawAttributedString(p, text_, inset, font_, textColor_, align);
}

NSSize NSTextField::intrinsicContentSize() const {
    NSSize s = attributedStringSize(text_.length() ? text_ : NSAttributedString(std::string(" ")), font_);
    return {s.width + 4, s.height};
}

}  // namespace appkit

/*
 * Lays out, draws and measures attributed text with QTextLayout, and builds the push button on top
 * of that. formatsOf turns per-code-unit attributes into merged format ranges, falling back to a
 * default font and colour. Button setters store state, invalidate the intrinsic size where it
 * depends on title, font or image, and request a repaint. A click runs the action only when a
 * press on an enabled button is followed by a release inside its bounds.
 */
#include "platform/appkit/nsButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "platform/appkit/nsImageView.h"

namespace appkit {
namespace {

constexpr NSColor kLabelColor{0, 0, 0, 0.85};
constexpr NSColor kDisabledLabelColor{0, 0, 0, 0.25};

// One pass over the code units; a unit whose format equals the last range's and follows it extends
// that range. For example, "abc" with a colour run on {1, 2} gives ranges {0, 1} and {1, 2}.
QList<QTextLayout::FormatRange> formatsOf(const NSAttributedString& text, const NSFont& font,
                                          const NSColor& color) {
    QList<QTextLayout::FormatRange> formats;
    for (qsizetype i = 0; i < text.length(); ++i) {
        auto a = text.attributesAt(i);
        QTextCharFormat f;
        f.setFont(a.font.value_or(font).toQFont());
        f.setForeground(a.foregroundColor.value_or(color).toQColor());
        if (!formats.isEmpty() && formats.back().format == f &&
            formats.back().start + formats.back().length == i) {
            ++formats.back().length;
        } else {
            formats.append({int(i), 1, f});
        }
    }
    return formats;
}

}  // namespace

void drawAttributedString(QPainter& painter, const NSAttributedString& text, NSRect into, const NSFont& font,
                          const NSColor& color, Qt::Alignment alignment) {
    if (text.length() == 0) return;
    QTextLayout layout(text.string(), font.toQFont());
    layout.setFormats(formatsOf(text, font, color));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // A huge width keeps the text on one line, whose natural width then drives the alignment.
    line.setLineWidth(1e6);
    layout.endLayout();
    double w = line.naturalTextWidth(), h = line.height();
    double x = into.minX();
    // Right is tested after HCenter, so it wins when both are set; text is centred vertically
    // unless AlignTop is given.
    if (alignment & Qt::AlignHCenter) x = into.midX() - w / 2;
    if (alignment & Qt::AlignRight) x = into.maxX() - w;
    double y = into.midY() - h / 2;
    if (alignment & Qt::AlignTop) y = into.minY();
    layout.draw(&painter, QPointF(x, y));
}

void drawWrappedAttributedString(QPainter& painter, const NSAttributedString& text, NSRect into,
                                 const NSFont& font, const NSColor& color, Qt::Alignment horizontal,
                                 int maxLines) {
    if (text.length() == 0) return;
    QTextLayout layout(text.string(), font.toQFont());
    layout.setFormats(formatsOf(text, font, color));
    QTextOption option(horizontal);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    // maxLines of 0 or below lays out until the text runs out; each line takes the full width and
    // sits below the one before.
    for (int n = 0; maxLines <= 0 || n < maxLines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(into.size.width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    painter.save();
    // Clipped, so lines beyond the rectangle's height are cut rather than drawn outside it.
    painter.setClipRect(QRectF(into.minX(), into.minY(), into.size.width, into.size.height));
    layout.draw(&painter, QPointF(into.minX(), into.minY()));
    painter.restore();
}

NSSize attributedStringSize(const NSAttributedString& text, const NSFont& font) {
    QTextLayout layout(text.string(), font.toQFont());
    layout.setFormats(formatsOf(text, font, kLabelColor));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    // A single-line size rounded up to whole points; the colour passed has no effect on it.
    return {std::ceil(line.naturalTextWidth()), std::ceil(line.height())};
}

NSButton::NSButton(NSRect frame) : NSView(frame) {}

void NSButton::setTitle(const std::string& title) {
    // The title carries the current font as a run over the whole text.
    setAttributedTitle(NSAttributedString(title, {font_, {}}));
}

void NSButton::setAttributedTitle(NSAttributedString title) {
    title_ = std::move(title);
    invalidateIntrinsicContentSize();
    update();
}

void NSButton::setFont(NSFont font) {
    font_ = font;
    // Adds a whole-title font run after the existing ones, which overrides every earlier font run
    // while colours stay.
    NSMutableAttributedString title(title_);
    title.addFont(font_, {0, title.length()});
    title_ = title;
    invalidateIntrinsicContentSize();
    update();
}

void NSButton::setImage(NSImage::Ptr image) {
    image_ = std::move(image);
    invalidateIntrinsicContentSize();
    update();
}

void NSButton::setBordered(bool bordered) {
    bordered_ = bordered;
    update();
}

void NSButton::setEnabled(bool enabled) {
    enabled_ = enabled;
    update();
}

void NSButton::performClick() {
    if (!enabled_) return;
    if (action_) action_(*this);
}

void NSButton::mouseDown(const NSEvent&) {
    // A press only highlights; the action waits for the release.
    if (!enabled_) return;
    highlighted_ = true;
    update();
}

void NSButton::mouseUp(const NSEvent& event) {
    // A release with no highlighted press does nothing, for example when the button was disabled
    // at mouse-down.
    if (!highlighted_) return;
    highlighted_ = false;
    update();
    // The window location is converted to this view's coordinates, so a release outside the bounds
    // cancels; performClick checks enabled again.
    if (bounds().contains(convertPointFromRoot(event.locationInWindow))) performClick();
}

void NSButton::drawRect(NSRect) {
    QPainter& p = painter();
    NSRect b = bounds();
    if (bordered_) {
        QPainterPath bezel;
        // Inset by half a point so the one-point stroke lies inside the view.
        bezel.addRoundedRect(QRectF(0.5, 0.5, b.size.width - 1, b.size.height - 1), 5, 5);
        p.fillPath(bezel, highlighted_ ? QColor(210, 210, 210) : QColor(250, 250, 250));
        p.strokePath(bezel, QPen(QColor(0, 0, 0, 40), 1));
    } else if (highlighted_) {
        p.fillRect(QRectF(0, 0, b.size.width, b.size.height), QColor(0, 0, 0, 25));
    }
    const NSColor color = enabled_ ? kLabelColor : kDisabledLabelColor;
    if (image_ && !image_->isEmpty() && title_.length() > 0) {
        // Image leading, title after it, both centred as a group.
        NSSize is = image_->size();
        NSSize ts = attributedStringSize(title_, font_);
        double total = is.width + 4 + ts.width;
        // For example, a 16-point image and a 40-point title in a 100-point-wide button: total 60,
        // so x = 50 − 30 = 20.
        double x = b.midX() - total / 2;
        drawImage(p, *image_, NSRect{{x, b.midY() - is.height / 2}, is}, NSImageScaling::ProportionallyDown);
        drawAttributedString(p, title_, NSRect{{x + is.width + 4, 0}, {ts.width, b.size.height}}, font_,
                             color, Qt::AlignLeft | Qt::AlignVCenter);
    } else if (image_ && !image_->isEmpty()) {
        drawImage(p, *image_, b, NSImageScaling::ProportionallyDown);
    } else {
        drawAttributedString(p, title_, b, font_, color, Qt::AlignHCenter | Qt::AlignVCenter);
    }
}

NSSize NSButton::intrinsicContentSize() const {
    NSSize ts = title_.length() ? attributedStringSize(title_, font_) : NSSize{};
    NSSize is = image_ && !image_->isEmpty() ? image_->size() : NSSize{};
    // A 4-point gap is counted only when both parts are present, plus 24 points of bezel padding.
    // Height is at least 21 when bordered. For example, a bordered 40×16 title alone gives 64×21.
    double w = ts.width + is.width + (ts.width > 0 && is.width > 0 ? 4 : 0) + (bordered_ ? 24 : 0);
    return {w, std::max({ts.height, is.height, bordered_ ? 21.0 : 0.0})};
}

}  // namespace appkit

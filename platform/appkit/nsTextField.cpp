/*
 * Draws a text field and, while it is editable, shows a QLineEdit child placed in
 * drawingRectForBounds. text_ is the field's own copy of the value. The value setters push it into
 * the editor, and user edits come back through editorChanged, which updates text_ and posts
 * NSControlTextDidChangeNotification. The style setters store their value and restyle the editor
 * through styleEditor, which does nothing while there is no editor. An event filter on the editor
 * makes the field its window's first responder when the editor gains focus.
 */
#include "platform/appkit/nsTextField.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <cmath>

#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsNotificationCenter.h"
#include "platform/appkit/nsWindow.h"

namespace appkit {

namespace {
// Focus the user gives the editor (a click into it) makes the field its window's first responder.
class FocusWatcher : public QObject {
public:
    FocusWatcher(NSTextField* field, QObject* editor) : QObject(editor), field_(field) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::FocusIn) return false;
        auto window = field_->window();
        if (window && window->firstResponder() != field_) window->makeFirstResponder(field_);
        // Returning false in every case lets the editor still handle the focus event itself.
        return false;
    }

private:
    NSTextField* field_;
};
}  // namespace

NSTextField::~NSTextField() {
    // The editor is a child widget, so it is deleted after this body runs. Disconnecting its
    // signals keeps an edit from reaching editorChanged on a field already being destroyed.
    if (editor_) editor_->disconnect();
}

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

std::string NSTextField::stringValue() const {
    // Reads the editor when there is one, so the value is the text on screen.
    return editor_ ? editor_->text().toStdString() : text_.utf8();
}

void NSTextField::setAttributedStringValue(NSAttributedString text) {
    text_ = std::move(text);
    // Setting the value is no edit: the editor stays silent.
    if (editor_ && editor_->text() != text_.string()) editor_->setText(text_.string());
    invalidateIntrinsicContentSize();
    update();
}

void NSTextField::setFont(NSFont font) {
    font_ = font;
    styleEditor();
    invalidateIntrinsicContentSize();
    update();
}

void NSTextField::setTextColor(NSColor color) {
    textColor_ = color;
    styleEditor();
    update();
}

void NSTextField::setAlignment(NSTextAlignment alignment) {
    alignment_ = alignment;
    styleEditor();
    update();
}

void NSTextField::setEditable(bool editable) {
    editable_ = editable;
    if (!editable) {
        // Turning editing off deletes the editor, and drawRect then draws text_ itself. Turning it
        // on again builds a fresh editor from text_.
        delete editor_;
        editor_ = nullptr;
        update();
        return;
    }
    if (editor_) return;
    editor_ = new QLineEdit(this);
    editor_->setFrame(false);
    editor_->setText(text_.string());
    // textEdited fires only for the user's edits, not for setText. That is why setting the value
    // posts no notification.
    QObject::connect(editor_, &QLineEdit::textEdited, editor_, [this] { editorChanged(); });
    editor_->installEventFilter(new FocusWatcher(this, editor_));  // owned by the editor
    styleEditor();
    placeEditor();
    editor_->show();
    update();
}

void NSTextField::setSecure(bool secure) {
    secure_ = secure;
    styleEditor();
}

void NSTextField::setPlaceholderAttributedString(NSAttributedString placeholder) {
    placeholder_ = std::move(placeholder);
    styleEditor();
}

void NSTextField::setInsertionPointColor(NSColor color) {
    insertionPointColor_ = color;
    styleEditor();
}

void NSTextField::styleEditor() {
    if (!editor_) return;
    editor_->setFont(font_.toQFont());
    editor_->setEchoMode(secure_ ? QLineEdit::Password : QLineEdit::Normal);
    editor_->setAlignment(Qt::AlignVCenter | (alignment_ == NSTextAlignment::Center  ? Qt::AlignHCenter
                                              : alignment_ == NSTextAlignment::Right ? Qt::AlignRight
                                                                                     : Qt::AlignLeft));
    editor_->setPlaceholderText(placeholder_.string());
    QPalette palette = editor_->palette();
    // The field paints its own background; the editor only the text and the caret, which Qt draws
    // in the text colour.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Window, Qt::transparent);
    palette.setColor(QPalette::Text, textColor_.toQColor());
    // The placeholder colour comes from the first character's attributes. An empty placeholder, or
    // one with no foreground colour, keeps the palette's own colour.
    if (auto color = placeholder_.length() ? placeholder_.attributesAt(0).foregroundColor : std::nullopt)
        palette.setColor(QPalette::PlaceholderText, color->toQColor());
    editor_->setPalette(palette);
    editor_->setAutoFillBackground(false);
}

void NSTextField::placeEditor() {
    if (!editor_) return;
    NSRect r = drawingRectForBounds(bounds());
    // Rounded to whole pixels: a drawing rect at 2.0, 0 sized 96.0 by 21.6 becomes geometry 2, 0,
    // 96 by 22.
    editor_->setGeometry(QRect(int(std::lround(r.minX())), int(std::lround(r.minY())),
                               int(std::lround(r.size.width)), int(std::lround(r.size.height))));
}

void NSTextField::editorChanged() {
    // text_ takes the editor's text before the notification goes out, so observers that read the
    // value see the new text.
    text_ = NSAttributedString(editor_->text());
    invalidateIntrinsicContentSize();
    NSNotificationCenter::defaultCenter().postNotificationName(NSControlTextDidChangeNotification, this);
}

QLineEdit* NSTextField::currentEditor() const {
    auto window = this->window();
    return window && window->firstResponder() == this ? editor_ : nullptr;
}

bool NSTextField::becomeFirstResponder() {
    // A field without an editor refuses first responder status, in line with
    // acceptsFirstResponder.
    if (!editor_) return false;
    editor_->setFocus(Qt::OtherFocusReason);
    return true;
}

NSRect NSTextField::drawingRectForBounds(NSRect bounds) const {
    // Insets 2 points on the left and the right. Bounds 100 wide give a rect 96 wide starting at x
    // + 2, and widths under 4 clamp to 0.
    return {{bounds.origin.x + 2, bounds.origin.y},
            {std::max(0.0, bounds.size.width - 4), bounds.size.height}};
}

double NSTextField::naturalTextHeight() const {
    // One line of the font, rounded up, plus 2 points of room.
    return std::ceil(QFontMetricsF(font_.toQFont()).height()) + 2;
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
    // A negative count is treated as 0, which means as many lines as the text needs.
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
        // Moving the rect in by half a pixel puts the 1 pixel line on whole pixels inside the
        // bounds.
        p.setPen(QPen(QColor(0, 0, 0, 60), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (editor_) return;  // the editor shows the text
    NSRect inset = drawingRectForBounds(b);
    // Wraps only when the field is not limited to one line and the text is wider than the inset
    // rect. Otherwise it draws one line, centred vertically.
    if (maxLines_ != 1 && attributedStringSize(text_, font_).width > inset.size.width) {
        // Wrapped text from the top, each run in its own colour.
        drawWrappedAttributedString(p, text_, NSRect{{inset.minX(), 0}, {inset.size.width, b.size.height}},
                                    font_, textColor_, horizontal(alignment_), maxLines_);
        return;
    }
    drawAttributedString(p, text_, inset, font_, textColor_, Qt::AlignVCenter | horizontal(alignment_));
}

NSSize NSTextField::intrinsicContentSize() const {
    // Empty text is measured as one space, so an empty field keeps the height of a line.
    NSSize s = attributedStringSize(text_.length() ? text_ : NSAttributedString(std::string(" ")), font_);
    // Subtracts the 4 points of side inset that drawingRectForBounds takes.
    double wrapAt = preferredMaxLayoutWidth_ - 4;
    // With preferredMaxLayoutWidth 200 and text 350 wide, the text wraps at 196. The size is then
    // 200 wide and as tall as the wrapped lines, capped at maxLines_ times the line spacing when
    // maxLines_ is above 0.
    if (maxLines_ != 1 && preferredMaxLayoutWidth_ > 0 && s.width > wrapAt) {
        QFontMetricsF metrics(font_.toQFont());
        QRectF r = metrics.boundingRect(QRectF(0, 0, wrapAt, 1e6), kWrapFlags, text_.string());
        double height = r.height();
        if (maxLines_ > 0) height = std::min(height, maxLines_ * metrics.lineSpacing());
        return {preferredMaxLayoutWidth_, std::ceil(std::max(s.height, height))};
    }
    // Unwrapped, the size is the text width plus the 4 points of inset, at the height of one line.
    return {s.width + 4, s.height};
}

}  // namespace appkit

#pragma once
// Text with runs of attributes (font, foreground colour) over ranges of its UTF-16 code units.

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/nsColor.h"
#include "platform/appkit/nsFont.h"

namespace appkit {

struct NSRange {
    qsizetype location = 0;
    qsizetype length = 0;
};

struct NSTextAttributes {
    std::optional<NSFont> font;
    std::optional<NSColor> foregroundColor;
};

class NSAttributedString {
public:
    struct Run {
        NSRange range;
        NSTextAttributes attributes;
    };

    NSAttributedString() = default;
    explicit NSAttributedString(const std::string& text, NSTextAttributes attributes = {});
    NSAttributedString(QString text, NSTextAttributes attributes = {});

    const QString& string() const { return text_; }
    std::string utf8() const { return text_.toStdString(); }
    qsizetype length() const { return text_.size(); }
    // The attributes in effect at a code unit.
    NSTextAttributes attributesAt(qsizetype index) const;
    const std::vector<Run>& runs() const { return runs_; }

    bool operator==(const NSAttributedString&) const;

protected:
    QString text_;
    std::vector<Run> runs_;  // later runs override earlier ones where they overlap
};

class NSMutableAttributedString : public NSAttributedString {
public:
    using NSAttributedString::NSAttributedString;
    explicit NSMutableAttributedString(const NSAttributedString& other) : NSAttributedString(other) {}

    void addForegroundColor(const NSColor& color, NSRange range);
    void addFont(const NSFont& font, NSRange range);
};

}  // namespace appkit

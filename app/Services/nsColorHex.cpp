/*
 * Turns a six-hex-digit colour text into an NSColor. The text is trimmed and one leading "#" is
 * dropped, then the length is checked and parseHex reads the digits. The result is split into red,
 * green and blue bytes scaled to 0–1, with the caller's alpha. Any failure gives blackColor.
 */
#include "app/Services/nsColorHex.h"

#include <QString>
#include <optional>

namespace hxapp {
namespace {

// Base 16, one leading "+" allowed and a leading "-" only for zero, as the platform's integer parser.
std::optional<std::uint32_t> parseHex(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    // A sign is accepted after the length check has passed, so "+ABCDE" counts as six characters
    // and parses to 0xABCDE.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char16_t c = text[i].unicode();
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + std::uint64_t(digit);
        // Stopping once the value exceeds 32 bits keeps the 64-bit accumulator from overflowing on
        // long input.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return std::uint32_t(value);
}

}  // namespace

appkit::NSColor colorWithHex(std::string_view hex, double alpha) {
    QString text = QString::fromUtf8(hex.data(), qsizetype(hex.size())).trimmed();
    if (text.startsWith(u'#')) text.remove(0, 1);
    if (text.size() != 6) return appkit::NSColor::blackColor();
    auto value = parseHex(text);
    if (!value) return appkit::NSColor::blackColor();
    // Example: "#FF8000" parses to 0xFF8000, giving red 255/255 = 1, green 128/255 ≈ 0.502 and
    // blue 0.
    return {double((*value >> 16) & 255) / 255, double((*value >> 8) & 255) / 255, double(*value & 255) / 255,
            alpha};
}

}  // namespace hxapp

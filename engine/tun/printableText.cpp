/*
 * Makes text fit for a log line, one character at a time: ASCII bytes map one for one, a byte
 * opening a well-formed UTF-8 sequence copies the whole sequence, and any other byte becomes '?'.
 * Counting uses the same sequence check, so both functions agree on what one character is.
 */
#include "engine/tun/printableText.h"

#include <cstdint>

namespace hxproxy {

namespace {

// Length of the well-formed (RFC 3629) multi-byte sequence starting at i,
// or 0 when the byte there does not start one.
size_t utf8_sequence_length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) -> unsigned { return static_cast<uint8_t>(s[k]); };
    const unsigned lead = b(i);
    size_t len;
    // Only the first continuation byte has a lead-dependent range: lead 0xE0 followed by 0x80
    // would be overlong, so that pair gives 0.
    unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is malformed, so its lead byte becomes a single
    // '?'.
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

}  // namespace

std::string printable_text(const std::string& text, size_t maxChars) {
    std::string out;
    size_t chars = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Checked before each character, so text of exactly maxChars characters ends without the
        // marker.
        if (chars >= maxChars) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\t' || c == '\n' || c == '\r')
                out += ' ';
            else if (c >= 0x20 && c < 0x7F)
                out += static_cast<char>(c);
            else
                out += '?';
            ++i;
        } else if (const size_t len = utf8_sequence_length(text, i)) {
            out.append(text, i, len);
            i += len;
        } else {
            out += '?';
            ++i;
        }
        ++chars;
    }
    return out;
}

size_t utf8_char_count(const std::string& text) {
    size_t chars = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8_sequence_length(text, i);
        // A malformed byte counts as one character and advances by one byte.
        i += len ? len : 1;
        ++chars;
    }
    return chars;
}

}  // namespace hxproxy

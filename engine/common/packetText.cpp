#include "engine/common/packetText.h"

#include <cstring>

#include <boost/regex.hpp>

namespace hxproxy {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibbleOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

uint8_t nibbleAt(const uint8_t* data, size_t position) {
    const uint8_t byte = data[position / 2];
    return position % 2 == 0 ? byte >> 4 : byte & 0x0f;
}

bool nibblesMatchAt(const uint8_t* data, size_t start, const uint8_t* nibbles, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (nibbleAt(data, start + i) != nibbles[i]) return false;
    }
    return true;
}

// Rules short enough for the stack take the byte-search path; longer ones
// (rare) are compared nibble by nibble.
constexpr size_t kFastRuleNibbles = 512;

// Hits starting at nibble `phase` (0 or 1) of a byte: the rule's whole bytes
// after its leading odd nibble are looked for by their first byte with
// memchr (vectorised), then compared, then the loose nibbles at both ends.
bool foundWithPhase(const uint8_t* data, size_t size, const uint8_t* nibbles, size_t count, size_t phase) {
    const size_t lead = phase;  // nibbles before the first whole byte
    const size_t wholeBytes = (count - lead) / 2;
    const bool trailing = (count - lead) % 2 != 0;
    uint8_t bytes[kFastRuleNibbles / 2];
    for (size_t i = 0; i < wholeBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(nibbles[lead + 2 * i] << 4 | nibbles[lead + 2 * i + 1]);
    }
    const size_t tail = wholeBytes + (trailing ? 1 : 0);  // bytes from the first whole one
    if (lead + tail > size) return false;
    const uint8_t* cursor = data + lead;
    const uint8_t* const last = data + size - tail;  // the last place a hit may start
    while (cursor <= last) {
        const void* hit = std::memchr(cursor, bytes[0], static_cast<size_t>(last - cursor) + 1);
        if (!hit) return false;
        const uint8_t* first = static_cast<const uint8_t*>(hit);
        if (std::memcmp(first + 1, bytes + 1, wholeBytes - 1) == 0 &&
            (lead == 0 || (first[-1] & 0x0f) == nibbles[0]) &&
            (!trailing || (first[wholeBytes] >> 4) == nibbles[count - 1])) {
            return true;
        }
        cursor = first + 1;
    }
    return false;
}

}  // namespace

std::string hexText(const uint8_t* data, size_t size) {
    std::string text(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return text;
}

std::string hexText(const BufferPtr& buffer) {
    if (!buffer || !buffer->c_data_raw()) return "NULL";
    return hexText(buffer->c_data(), buffer->size());
}

bool hexDigitsFound(const uint8_t* data, size_t size, std::string_view digits) {
    const size_t count = digits.size();
    if (count == 0 || count > size * 2) return false;
    if (count <= kFastRuleNibbles) {
        uint8_t nibbles[kFastRuleNibbles];
        for (size_t i = 0; i < count; ++i) {
            const int value = nibbleOf(digits[i]);
            if (value < 0) return false;
            nibbles[i] = static_cast<uint8_t>(value);
        }
        if (count >= 3) {
            return foundWithPhase(data, size, nibbles, count, 0) ||
                   foundWithPhase(data, size, nibbles, count, 1);
        }
        for (size_t start = 0; start + count <= size * 2; ++start) {
            if (nibblesMatchAt(data, start, nibbles, count)) return true;
        }
        return false;
    }
    for (char c : digits) {
        if (nibbleOf(c) < 0) return false;
    }
    for (size_t start = 0; start + count <= size * 2; ++start) {
        size_t i = 0;
        while (i < count && kDigits[nibbleAt(data, start + i)] == digits[i]) ++i;
        if (i == count) return true;
    }
    return false;
}

bool hexDigitsFound(const BufferPtr& buffer, std::string_view digits) {
    if (!buffer || !buffer->c_data_raw()) return false;
    return hexDigitsFound(buffer->c_data(), buffer->size(), digits);
}

bool regexFound(const std::string& text, const boost::regex& pattern) noexcept {
    // An expression never compiled has no state to search with.
    if (pattern.empty()) return false;
    try {
        return boost::regex_search(text, pattern);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace hxproxy

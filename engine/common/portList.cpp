/*
 * Parses a comma-separated port list such as "80, 8000-8080, !22" into owned PortRange records,
 * and answers whether any record admits a port. A dash tells a range from a single port. Parsing
 * stops at the first bad piece, and ranges added before it stay. Copies clone every range.
 */
#include "engine/common/portList.h"

#include <algorithm>
#include <cctype>

#include "engine/common/textSplit.h"

namespace dispatcher {

namespace {

// atoi's reading (leading whitespace, an optional '+', then digits), but
// saturating where atoi would overflow.
uint32_t readNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (i < text.size() && text[i] == '+') {
        ++i;
    }
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The value is capped at 4294967295 at each digit, so "99999999999" reads as that cap
        // instead of wrapping.
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), 0xFFFFFFFFull);
    }
    return static_cast<uint32_t>(value);
}

bool startsWithDigit(std::string_view text) {
    return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

}  // namespace

PortList::PortList(std::string_view text) {
    parse(text);
}

PortList::PortList(const PortList& other) {
    m_ranges.reserve(other.m_ranges.size());
    for (const auto& range : other.m_ranges) {
        m_ranges.push_back(std::make_unique<PortRange>(*range));
    }
}

PortList& PortList::operator=(const PortList& other) {
    if (this != &other) {
        // Ranges are cloned into a temporary before m_ranges is replaced, so a failing allocation
        // leaves this list as it was.
        PortList copy(other);
        m_ranges = std::move(copy.m_ranges);
    }
    return *this;
}

uint32_t PortList::parseRange(std::string_view piece) {
    const std::vector<std::string> bounds = hxproxy::splitTrimmed(piece, "-");
    uint32_t low = 0;
    uint32_t high = 0;
    if (bounds.size() == 2 && startsWithDigit(bounds[0]) && startsWithDigit(bounds[1])) {
        // Bounds wrap modulo 65536, so "70000-80" becomes 4464-80; low and high are not reordered.
        low = readNumber(bounds[0]) % 65536;
        high = readNumber(bounds[1]) % 65536;
    } else if (bounds.size() == 1 && startsWithDigit(bounds[0])) {
        low = high = readNumber(bounds[0]) % 65536;
    } else {
        return 0;
    }
    // Both bounds are packed into one number, high in the upper 16 bits. A result of 0 signals
    // failure, so "0-0" is refused as well.
    return high * 65536 + low;
}

bool PortList::parse(std::string_view text) {
    for (const std::string& raw : hxproxy::splitTrimmed(text, ",")) {
        const std::string piece = hxproxy::trimSpaces(raw);
        if (piece.find('-') != std::string::npos) {
            const uint32_t packed = parseRange(piece);
            if (packed == 0) {
                return false;
            }
            m_ranges.push_back(std::make_unique<PortRange>(PortRange{packed % 65536, packed / 65536, false}));
            continue;
        }
        std::string_view rest = piece;
        // Only single ports can be negated: a '!' before a range makes startsWithDigit fail, so
        // the range is refused.
        const bool negated = !rest.empty() && rest[0] == '!';
        if (negated) {
            rest.remove_prefix(1);
        }
        const uint32_t value = readNumber(rest);
        // Port 0 and text without digits both read as 0 and are refused here. Values above 65535
        // are refused too, unlike range bounds, which wrap.
        if (value == 0 || value >= 65536) {
            return false;
        }
        m_ranges.push_back(std::make_unique<PortRange>(PortRange{value, value, negated}));
    }
    return true;
}

bool PortList::contains(uint32_t port) const {
    for (const auto& range : m_ranges) {
        if (range->admits(port)) {
            return true;
        }
    }
    return false;
}

}  // namespace dispatcher

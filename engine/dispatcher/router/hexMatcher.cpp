#include "engine/dispatcher/router/hexMatcher.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

#include "engine/common/textSplit.h"
#include "engine/dispatcher/routingContext.h"

namespace dispatcher {

namespace {

// Leading decimal digits, saturating instead of overflowing.
int32_t leadingNumber(std::string_view text) {
    int64_t value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
    return static_cast<int32_t>(value);
}

// Two characters at a time, each pair read as a formatted stream reads a
// hexadecimal integer (spaces, sign and either case allowed); a pair that
// holds no number gives 0, an odd last character is a pair of its own.
std::string hexBytes(const std::string& text) {
    std::string bytes;
    bytes.reserve((text.size() + 1) / 2);
    for (size_t at = 0; at < text.size(); at += 2) {
        std::istringstream pair(text.substr(at, 2));
        int value = 0;
        if (!(pair >> std::hex >> value)) value = 0;
        bytes.push_back(static_cast<char>(static_cast<uint8_t>(value)));
    }
    return bytes;
}

}  // namespace

HexMatcher::HexMatcher(const std::string& text) {
    if (text.find(':') != std::string::npos) {
        const std::vector<std::string> pieces = hxproxy::splitTrimmed(text, ":");
        if (pieces.size() == 2 && pieces[0][0] >= '0' && pieces[0][0] <= '9') {
            m_offset = leadingNumber(pieces[0]);
            m_text = pieces[1];
        }
    } else {
        m_text = text;
    }
    m_bytes = hexBytes(m_text);
}

bool HexMatcher::Apply(const RoutingContext& context) const {
    const std::string_view payload = context.payload;
    if (payload.empty() || m_bytes.empty()) return false;
    if (m_offset < 0) return payload.find(m_bytes) != std::string_view::npos;
    // The first occurrence at or after the offset must begin at the offset.
    const auto start = static_cast<size_t>(m_offset);
    if (payload.size() < start) return false;
    return payload.compare(start, m_bytes.size(), m_bytes) == 0;
}

}  // namespace dispatcher

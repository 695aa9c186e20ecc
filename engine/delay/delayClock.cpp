/*
 * Adds a wall-minus-steady offset, computed once, to the steady clock to make millisecond stamps,
 * and converts stamps to and from decimal text.
 */
#include "engine/delay/delayClock.h"

#include <charconv>
#include <chrono>

#include "engine/ping/probeClock.h"

namespace hxproxy::delayClock {

namespace {

int64_t anchorOffset() {
    // The static is set on the first call only, so a later wall-clock step never shifts stamps.
    static const int64_t offset = [] {
        const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        return wall - proxyPing::steadyMs();
    }();
    return offset;
}

}  // namespace

int64_t stampMs() {
    return anchorOffset() + proxyPing::steadyMs();
}

int64_t steadyMs() {
    return proxyPing::steadyMs();
}

std::string stampText(int64_t stamp) {
    // 24 bytes hold any int64, which needs at most 20 characters with its sign.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, stamp);
    return std::string(text, result.ptr);
}

std::optional<int64_t> parseStamp(std::string_view text) {
    // At most 18 digits, so the value always fits int64 and from_chars cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> parseLeadingStamp(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return parseStamp(text.substr(0, digits));
}

int32_t delaySince(int64_t stamp) {
    // The difference wraps modulo 2^32 and reads as signed, so a stamp 5 ms ahead gives -5.
    return int32_t(uint32_t(uint64_t(stampMs() - stamp)));
}

}  // namespace hxproxy::delayClock

/*
 * Reads one port-list entry from text as a single port or an inclusive range. Any malformed part
 * is logged, and the entry is left invalid with both bounds at 0.
 */
#include "engine/config/game/ping_traffic_matcher/ping_traffic_port.h"

#include <charconv>
#include <optional>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Whole text decimal, or nothing: a stray sign, blank or suffix makes the
// entry invalid rather than a different port.
std::optional<uint32_t> decimal(const std::string& text, size_t begin, size_t end) {
    // An empty side, as in "-80" or "80-", is not a number.
    if (begin >= end) return std::nullopt;
    uint64_t value = 0;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Digit strings too long for 64 bits become UINT32_MAX, so they fail the ceiling check and are
    // logged as invalid rather than as "not a number".
    if (ec == std::errc::result_out_of_range) return UINT32_MAX;
    // from_chars rejects a leading sign or blank, and the end check rejects a suffix such as the
    // "a" in "80a".
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

PingTrafficPort::PingTrafficPort(const std::string& text) {
    // Only the first dash splits the text. In "1-2-3" the high side "2-3" fails as not a number.
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        auto port = decimal(text, 0, text.size());
        if (!port) {
            HXLOG_ERROR("port:%s is not a number", text.c_str());
            return;
        }
        if (*port >= kPortCeiling) {
            HXLOG_ERROR("port:%s invalid", text.c_str());
            return;
        }
        m_valid = 1;
        // A single port also sets min equal to max, so contain() works for it too.
        m_min = m_max = static_cast<uint16_t>(*port);
        return;
    }
    auto low = decimal(text, 0, dash);
    auto high = decimal(text, dash + 1, text.size());
    if (!low || !high) {
        HXLOG_ERROR("ports:%s is not a number range", text.c_str());
        return;
    }
    if (*low >= kPortCeiling || *high >= kPortCeiling) {
        HXLOG_ERROR("ports:%s invalid", text.c_str());
        return;
    }
    // "90-80" is rejected, while "80-80" is kept as a range of one port.
    if (*low > *high) {
        HXLOG_ERROR("port range:%s invalid", text.c_str());
        return;
    }
    m_valid = 1;
    m_isRange = 1;
    m_min = static_cast<uint16_t>(*low);
    m_max = static_cast<uint16_t>(*high);
}

}  // namespace hxproxy

/*
 * Strict decimal parsing: digits accumulate in 64 bits with a range check after each one, and the
 * throwing form wraps the boolean one with a titled exception.
 */
#include "engine/tun/parseNumber.h"

namespace hxproxy {

bool parse_number(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
        // A wrapped value would be a different, valid-looking number.
        if (result > UINT32_MAX) return false;
    }
    // Written only on success; on false the caller's value is left as it was.
    value = static_cast<uint32_t>(result);
    return true;
}

uint32_t parse_number_throw(const std::string& text, const std::string& title) {
    uint32_t value = 0;
    if (!parse_number(text, value)) throw number_parse_exception(title);
    return value;
}

}  // namespace hxproxy

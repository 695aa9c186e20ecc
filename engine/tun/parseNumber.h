// Strict decimal parsing shared by the address and option parsers.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tun/exception.h"

namespace hxproxy {

HX_EXCEPTION(number_parse_exception);

// Digits only, at least one, value within 32 bits; anything else (the empty
// text, a sign, an overflowing value) throws number_parse_exception(title).
uint32_t parse_number_throw(const std::string& text, const std::string& title);

// Non-throwing form of the same rules.
bool parse_number(const std::string& text, uint32_t& value);

}  // namespace hxproxy

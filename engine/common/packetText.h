// Payloads as the game packet rules see them: the lower-case hexadecimal
// text of their bytes, searched with digit rules or regular expressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/regex_fwd.hpp>

#include "engine/common/buffer.h"

namespace hxproxy {

// Two digits per byte, high half first, no separators; "NULL" for a missing
// buffer or one without storage.
std::string hexText(const BufferPtr& buffer);
std::string hexText(const uint8_t* data, size_t size);

// Whether the digit text occurs in the rendering of the bytes, compared in
// place; a hit may start at the second digit of a byte. An empty text, or one
// holding anything but 0-9 and a-f, never matches.
bool hexDigitsFound(const uint8_t* data, size_t size, std::string_view digits);
bool hexDigitsFound(const BufferPtr& buffer, std::string_view digits);

// A regular-expression search that answers no hit when the library gives up
// (complexity or stack limits) instead of throwing into the packet path; an
// empty expression finds nothing.
bool regexFound(const std::string& text, const boost::regex& pattern) noexcept;

}  // namespace hxproxy

// UTF-8 aware helpers that make untrusted text safe to put in a log line.
#pragma once

#include <cstddef>
#include <string>

namespace hxproxy {

// Copies at most maxChars characters: well-formed UTF-8 sequences whole,
// printable ASCII as is, tab/LF/CR as a space, any other byte as "?".
// "..." marks a cut.
std::string printable_text(const std::string& text, size_t maxChars);

// Characters under the same rules; every malformed byte counts as one.
size_t utf8_char_count(const std::string& text);

}  // namespace hxproxy

// Message texts shared by the address parsers.
#pragma once

#include <string>

namespace hxproxy::addr_text {

// "error parsing[ TITLE] IP<ver> address 'TEXT' : DETAIL"
std::string parse_error(const std::string& text, const std::string& title, const char* versionWord,
                        const std::string& detail);

// The socket library parses C strings: a text with a NUL byte would be
// read only up to it, so such a text is refused before parsing.
bool has_nul(const std::string& text);

}  // namespace hxproxy::addr_text

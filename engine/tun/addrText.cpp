/*
 * Builds the error text that the address parsers report, and looks for NUL bytes in a text.
 */
#include "engine/tun/addrText.h"

namespace hxproxy::addr_text {

std::string parse_error(const std::string& text, const std::string& title, const char* versionWord,
                        const std::string& detail) {
    // With title "gw", version word "v4", text "x" and detail "bad", the result is "error parsing
    // gw IPv4 address 'x' : bad".
    std::string out = "error parsing";
    if (!title.empty()) {
        out += ' ';
        out += title;
    }
    out += " IP";
    out += versionWord;
    out += " address '";
    out += text;
    out += "' : ";
    out += detail;
    return out;
}

bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

}  // namespace hxproxy::addr_text

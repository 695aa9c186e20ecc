// Splitters of the option text: terms at one character (optionally honouring
// double quotes and backslashes) and tokens at whitespace.
#pragma once

#include <string>
#include <vector>

namespace hxproxy::Split {

enum Flags : unsigned {
    NONE = 0,
    // A double quote toggles quoting, a backslash keeps the next character
    // from toggling it; the separator splits only outside quotes.
    QUOTES = 1,
};

// Stand-in when no size accounting is wanted.
struct NullLimits {
    void add_term() {}
};

// The last term is always stored: the empty text gives one empty term.
// Quotes and backslashes stay in the terms. limits->add_term() runs before
// each term is stored. Container needs push_back(std::string).
template <typename Container = std::vector<std::string>, typename Limits = NullLimits>
Container by_char(const std::string& text, char separator, unsigned flags = NONE, Limits* limits = nullptr) {
    Container out;
    std::string term;
    bool inQuote = false;
    bool escaped = false;
    const bool quotes = (flags & QUOTES) != 0;
    for (const char c : text) {
        // An escaped separator outside quotes still splits.
        if (c == separator && !inQuote) {
            if (limits) limits->add_term();
            out.push_back(term);
            term.clear();
            escaped = false;
            continue;
        }
        if (quotes) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inQuote = !inQuote;
        }
        term += c;
    }
    if (limits) limits->add_term();
    out.push_back(term);
    return out;
}

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Token rules: a backslash is dropped and makes the next character literal,
// unescaped double quotes are dropped and toggle quoting (a quoted empty
// text is an empty token), whitespace outside quotes ends a token (escaped
// whitespace too), the byte 0xFF is always dropped.
template <typename Limits = NullLimits>
std::vector<std::string> by_space(const std::string& text, Limits* limits = nullptr) {
    std::vector<std::string> out;
    std::string token;
    bool present = false;
    bool inQuote = false;
    bool escaped = false;
    auto store = [&]() {
        if (limits) limits->add_term();
        out.push_back(token);
        token.clear();
        present = false;
    };
    for (const char c : text) {
        if (static_cast<unsigned char>(c) == 0xFF) {
            escaped = false;
            continue;
        }
        if (!escaped) {
            if (c == '\\') {
                escaped = true;
                continue;
            }
            if (c == '"') {
                inQuote = !inQuote;
                if (inQuote) present = true;
                continue;
            }
        }
        escaped = false;
        if (is_space(c) && !inQuote) {
            if (present) store();
            continue;
        }
        token += c;
        present = true;
    }
    if (present) store();
    return out;
}

}  // namespace hxproxy::Split

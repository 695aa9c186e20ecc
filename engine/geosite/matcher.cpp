/*
 * Byte-exact comparisons for the three plain rule kinds, and the text checks used by rule parsing.
 */
#include "engine/geosite/matcher.h"

namespace Router {

std::string FullMatcher::toString() const {
    return "full:" + m_pattern;
}

bool FullMatcher::match(std::string_view name) const {
    return name == m_pattern;
}

std::string DomainMatcher::toString() const {
    return "domain:" + m_pattern;
}

// Pattern "a.com" matches "a.com" and "x.a.com" but not "xa.com": the suffix must be the whole
// name or follow a '.'.
bool DomainMatcher::match(std::string_view name) const {
    const size_t n = name.size();
    const size_t p = m_pattern.size();
    if (n < p || name.substr(n - p) != m_pattern) {
        return false;
    }
    return n == p || name[n - p - 1] == '.';
}

std::string SubstrMatcher::toString() const {
    return "keyword:" + m_pattern;
}

bool SubstrMatcher::match(std::string_view name) const {
    return name.find(m_pattern) != std::string_view::npos;
}

// One pass rejects any byte other than ASCII letters, digits, '-' and '.', bytes at or above 0x80
// included, and notes capitals; only then is a lowered copy made: "Foo.COM" gives "foo.com",
// "a_b.com" gives "".
std::string normalizeDomain(std::string_view text) {
    bool hasCapitals = false;
    for (unsigned char c : text) {
        if (c >= 'A' && c <= 'Z') {
            hasCapitals = true;
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            return {};
        }
    }
    std::string result(text);
    if (hasCapitals) {
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    return result;
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The length check comes first so text.size() - suffix.size() never wraps around.
bool hasSuffix(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace Router

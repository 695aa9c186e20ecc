#include "engine/geosite/regexMatcher.h"

#include <stdexcept>

namespace Router {

RegexMatcher::RegexMatcher(const std::string& pattern) : m_regex(pattern), m_pattern(pattern) {}

std::string RegexMatcher::toString() const {
    return "regex:" + m_pattern;
}

bool RegexMatcher::match(std::string_view name) const {
    // A pathological expression can exhaust Boost's matcher limits on some
    // names; that is a non-match, never an exception out of a lookup.
    try {
        return boost::regex_search(name.begin(), name.end(), m_regex);
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace Router

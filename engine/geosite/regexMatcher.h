// Regular-expression domain matcher over Boost.Regex (Perl syntax).
#pragma once

#include <string>
#include <string_view>

#include <boost/regex.hpp>

#include "engine/geosite/matcher.h"

namespace Router {

// Throws boost::regex_error from the constructor when the expression does not
// compile, so a bad rule is refused when the list is loaded.
class RegexMatcher : public IMatcher {
public:
    explicit RegexMatcher(const std::string& pattern);
    MatcherType type() const override { return MatcherType::Regex; }
    std::string pattern() const override { return m_pattern; }
    std::string toString() const override;
    bool match(std::string_view name) const override;

private:
    boost::regex m_regex;
    std::string m_pattern;
};

}  // namespace Router

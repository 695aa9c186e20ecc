/*
 * Builds one matcher for a rule kind and text, returning null rather than throwing when the text
 * is unusable.
 */
#include "engine/geosite/matcherFactory.h"

#include "engine/geosite/regexMatcher.h"

namespace Router {

MatcherPtr makeMatcher(MatcherType kind, const std::string& text) {
    switch (kind) {
        case MatcherType::Full:
            return std::make_shared<FullMatcher>(text);
        case MatcherType::Substr:
            return std::make_shared<SubstrMatcher>(text);
        case MatcherType::Regex:
            try {
                return std::make_shared<RegexMatcher>(text);
            } catch (const boost::regex_error&) {
                return nullptr;
            }
        case MatcherType::Domain: {
            // Domain patterns are lowered and checked here, so every DomainMatcher made here holds
            // a lowered plain host pattern.
            std::string normalized = normalizeDomain(text);
            if (normalized.empty()) {
                return nullptr;
            }
            return std::make_shared<DomainMatcher>(std::move(normalized));
        }
    }
    // Reached only for a value outside the four enumerators, such as a number cast from stored
    // data.
    return nullptr;
}

}  // namespace Router

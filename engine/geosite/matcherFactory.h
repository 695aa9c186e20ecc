// Turns one rule (kind and text) into its single matcher, the way both the
// domain-list facade and the routing rules' domain condition do.
#pragma once

#include <string>

#include "engine/geosite/matcher.h"

namespace Router {

// Null when the rule cannot become a matcher: a Domain text that
// normalizeDomain rejects, or a regular expression that does not compile.
MatcherPtr makeMatcher(MatcherType kind, const std::string& text);

}  // namespace Router

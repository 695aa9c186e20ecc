// Kind of a routing rule, inferred from what it tests.
#pragma once

#include <cstdint>

namespace dispatcher {

enum class RuleType : uint32_t {
    Any = 0,     // every flow
    Ip = 1,      // flows without a domain
    Domain = 2,  // flows with a domain
};

}  // namespace dispatcher

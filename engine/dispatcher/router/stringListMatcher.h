// Tests the flow's transport protocol ("tcp", "udp", "icmp") or its sniffed
// application protocol against a list of names.
#pragma once

#include <string>
#include <vector>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class StringListMatcher : public Condition {
public:
    enum class Kind : uint8_t { Transport = 0, Application = 1 };

    StringListMatcher(std::vector<std::string> names, Kind kind) : m_names(std::move(names)), m_kind(kind) {}
    // Byte-exact comparison; a transport other than ICMP, TCP or UDP never holds.
    bool Apply(const RoutingContext& context) const override;

private:
    std::vector<std::string> m_names;
    Kind m_kind;
};

}  // namespace dispatcher

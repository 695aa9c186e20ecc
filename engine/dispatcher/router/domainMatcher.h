// Tests the flow's domain against a rule's domain entries (exact, root
// domain, keyword and regular expression), all behind one index matcher.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/dispatcher/router/condition.h"

namespace routercommon {
class Domain;
}

namespace Router {
class IIndexMatcher;
}

namespace dispatcher {

class DomainMatcher : public Condition {
public:
    // indexKind "mph" or "hybrid" builds the hashed index, anything else the
    // linear one. Entries that give no matcher (an unknown kind, a root
    // domain that is not a host name, a regular expression that does not
    // compile) are left out.
    DomainMatcher(const std::string& indexKind, const std::vector<routercommon::Domain>& entries);
    // Entries owned by a domain list; they are read only here.
    DomainMatcher(const std::string& indexKind, const std::vector<const routercommon::Domain*>& entries);
    ~DomainMatcher() override;

    bool Apply(const RoutingContext& context) const override;
    uint32_t size() const;

private:
    explicit DomainMatcher(const std::string& indexKind);
    void add(int32_t kind, const std::string& value);

    std::shared_ptr<Router::IIndexMatcher> m_index;
};

}  // namespace dispatcher

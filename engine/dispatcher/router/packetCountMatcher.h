// Holds for the first datagrams of a session, up to a count; 0 for all.
#pragma once

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class PacketCountMatcher : public Condition {
public:
    // Compared as signed, as the context's count is.
    explicit PacketCountMatcher(uint32_t count) : m_count(static_cast<int32_t>(count)) {}
    bool Apply(const RoutingContext& context) const override;

private:
    int32_t m_count;
};

}  // namespace dispatcher

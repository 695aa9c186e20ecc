// Tests the size of the flow's first packet (or of the datagram).
#pragma once

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class SizeTypeMatcher : public Condition {
public:
    explicit SizeTypeMatcher(uint32_t size) : m_size(size) {}
    // Without a packet the size is 0.
    bool Apply(const RoutingContext& context) const override;

private:
    uint32_t m_size;
};

}  // namespace dispatcher

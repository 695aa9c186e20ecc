/*
 * Holds only when the first packet's size equals the configured size exactly, with no packet
 * counted as size 0.
 */
#include "engine/dispatcher/router/sizeTypeMatcher.h"

#include "engine/dispatcher/routingContext.h"

namespace dispatcher {

bool SizeTypeMatcher::Apply(const RoutingContext& context) const {
    const uint32_t size = context.packet ? static_cast<uint32_t>(context.packet->size()) : 0;
    return size == m_size;
}

}  // namespace dispatcher

/*
 * Holds while the context's packet count is at most the limit; a limit of 0 always holds.
 */
#include "engine/dispatcher/router/packetCountMatcher.h"

#include "engine/dispatcher/routingContext.h"

namespace dispatcher {

bool PacketCountMatcher::Apply(const RoutingContext& context) const {
    return m_count == 0 || context.packetCount <= m_count;
}

}  // namespace dispatcher

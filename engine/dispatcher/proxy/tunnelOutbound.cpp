/*
 * Routes a flow into the tunnel. It tags the flow's endpoint with the configured divert type, or
 * with "tunnel" when that is empty, and sets the forward bit alongside any bits already set.
 */
#include "engine/dispatcher/proxy/tunnelOutbound.h"

#include "engine/dispatcher/outboundContext.h"
#include "engine/flow/endPointAdapter.h"

namespace dispatcher {

void TunnelOutbound::Process(const std::shared_ptr<OutboundContext>& context) {
    if (!context) return;
    if (context->endpoint) context->endpoint->setEndPointType(m_divertType.empty() ? "tunnel" : m_divertType);
    context->nextStep |= OutboundContext::kForward;
}

}  // namespace dispatcher

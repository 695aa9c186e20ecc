/*
 * Routes a flow out through the local uplink. It tags the flow's endpoint "local" when there is
 * one and sets the forward bit, keeping any next-step bits already set.
 */
#include "engine/dispatcher/proxy/localOutbound.h"

#include "engine/dispatcher/outboundContext.h"
#include "engine/flow/endPointAdapter.h"

namespace dispatcher {

void LocalOutbound::Process(const std::shared_ptr<OutboundContext>& context) {
    if (!context) return;
    if (context->endpoint) context->endpoint->setEndPointType("local");
    context->nextStep |= OutboundContext::kForward;
}

}  // namespace dispatcher

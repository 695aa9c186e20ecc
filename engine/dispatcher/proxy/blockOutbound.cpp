/*
 * Marks the flow blocked. It tags the endpoint "block" when one exists and ORs kBlock into the
 * next step, keeping the other bits.
 */
#include "engine/dispatcher/proxy/blockOutbound.h"

#include "engine/dispatcher/outboundContext.h"
#include "engine/flow/endPointAdapter.h"

namespace dispatcher {

void BlockOutbound::Process(const std::shared_ptr<OutboundContext>& context) {
    if (!context) return;
    if (context->endpoint) context->endpoint->setEndPointType("block");
    context->nextStep |= OutboundContext::kBlock;
}

}  // namespace dispatcher

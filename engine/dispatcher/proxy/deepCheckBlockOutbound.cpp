/*
 * Ends a deep-checked flow by ORing kEnd into the next step; it changes neither the endpoint nor
 * the packet.
 */
#include "engine/dispatcher/proxy/deepCheckBlockOutbound.h"

#include "engine/dispatcher/outboundContext.h"

namespace dispatcher {

void DeepCheckBlockOutbound::Process(const std::shared_ptr<OutboundContext>& context) {
    if (context) context->nextStep |= OutboundContext::kEnd;
}

}  // namespace dispatcher

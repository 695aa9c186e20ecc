/*
 * Marks a deep-checked datagram to pass by setting the pass bit in its context's next step,
 * keeping any bits already set.
 */
#include "engine/dispatcher/proxy/deepCheckPassOutbound.h"

#include "engine/dispatcher/outboundContext.h"

namespace dispatcher {

void DeepCheckPassOutbound::Process(const std::shared_ptr<OutboundContext>& context) {
    if (context) context->nextStep |= OutboundContext::kPass;
}

}  // namespace dispatcher

/*
 * Sends the flow to deep check by ORing kDeepCheck and attaching this outbound's dispatcher, which
 * is null when its element had no setting.
 */
#include "engine/dispatcher/proxy/deepCheckOutbound.h"

#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/outboundContext.h"

namespace dispatcher {

void DeepCheckOutbound::Process(const std::shared_ptr<OutboundContext>& context) {
    if (!context) return;
    context->nextStep |= OutboundContext::kDeepCheck;
    context->deepCheckDispatcher = m_dispatcher;
}

}  // namespace dispatcher

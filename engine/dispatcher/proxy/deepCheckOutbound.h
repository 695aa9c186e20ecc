// Attaches a deep-check dispatcher to the flow, so that its session checks
// every datagram against that dispatcher's rules.
#pragma once

#include "engine/dispatcher/proxy/outbound.h"

namespace dispatcher {

class DeepCheckDispatcher;

class DeepCheckOutbound : public Outbound {
public:
    // dispatcher may be null (an element without a setting): the flow is
    // still marked for deep check.
    explicit DeepCheckOutbound(std::shared_ptr<DeepCheckDispatcher> dispatcher)
        : m_dispatcher(std::move(dispatcher)) {}

    void Process(const std::shared_ptr<OutboundContext>& context) override;
    const std::shared_ptr<DeepCheckDispatcher>& dispatcher() const { return m_dispatcher; }

private:
    std::shared_ptr<DeepCheckDispatcher> m_dispatcher;
};

}  // namespace dispatcher

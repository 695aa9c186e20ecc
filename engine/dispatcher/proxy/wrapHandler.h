// The outbound handler: an outbound with its tag and handler name.
#pragma once

#include <memory>
#include <string>

#include "engine/dispatcher/proxy/outbound.h"
#include "engine/dispatcher/proxy/outboundHandler.h"

namespace dispatcher {

class WrapHandler : public OutboundHandler {
public:
    WrapHandler(std::string handlerType, std::string tag, std::shared_ptr<Outbound> outbound)
        : m_handlerType(std::move(handlerType)), m_tag(std::move(tag)), m_outbound(std::move(outbound)) {}

    std::string GetHandlerType() const override { return m_handlerType; }
    std::string GetTag() const override { return m_tag; }
    // Without an outbound, nothing happens.
    void Process(const std::shared_ptr<OutboundContext>& context) override;

    const std::shared_ptr<Outbound>& outbound() const { return m_outbound; }

private:
    std::string m_handlerType;
    std::string m_tag;
    std::shared_ptr<Outbound> m_outbound;
};

}  // namespace dispatcher

// Sends the flow through the accelerator: divert tag "tunnel", or the divert
// type its setting names ("cn2", an area tag...).
#pragma once

#include <string>

#include "engine/dispatcher/proxy/outbound.h"

namespace dispatcher {

class TunnelOutbound : public Outbound {
public:
    // Empty: the tag "tunnel".
    explicit TunnelOutbound(std::string divertType = {}) : m_divertType(std::move(divertType)) {}

    void Process(const std::shared_ptr<OutboundContext>& context) override;
    const std::string& divertType() const { return m_divertType; }

private:
    std::string m_divertType;
};

}  // namespace dispatcher

// Ends the flow (a DNS request is dropped): divert tag "block".
#pragma once

#include "engine/dispatcher/proxy/outbound.h"

namespace dispatcher {

class BlockOutbound : public Outbound {
public:
    void Process(const std::shared_ptr<OutboundContext>& context) override;
};

}  // namespace dispatcher

// Sends the flow out of the machine's own uplink: divert tag "local".
#pragma once

#include "engine/dispatcher/proxy/outbound.h"

namespace dispatcher {

class LocalOutbound : public Outbound {
public:
    void Process(const std::shared_ptr<OutboundContext>& context) override;
};

}  // namespace dispatcher

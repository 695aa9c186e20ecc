// Ends the deep-checked flow: the session drops the datagram and closes.
#pragma once

#include "engine/dispatcher/proxy/outbound.h"

namespace dispatcher {

class DeepCheckBlockOutbound : public Outbound {
public:
    void Process(const std::shared_ptr<OutboundContext>& context) override;
};

}  // namespace dispatcher

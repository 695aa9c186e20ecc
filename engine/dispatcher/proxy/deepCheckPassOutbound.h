// Lets the deep-checked datagram go on its way.
#pragma once

#include "engine/dispatcher/proxy/outbound.h"

namespace dispatcher {

class DeepCheckPassOutbound : public Outbound {
public:
    void Process(const std::shared_ptr<OutboundContext>& context) override;
};

}  // namespace dispatcher

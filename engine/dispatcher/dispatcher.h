// What every dispatcher of a game answers: one routing decision, written into
// the outbound context the caller made for it.
#pragma once

#include <memory>

namespace dispatcher {

struct RoutingContext;
struct OutboundContext;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;

    // Reads the routing context and ORs next-step bits (and, for a deep
    // check, a reply and its delay) into the outbound context. Runs on the
    // caller's thread; keeps neither context.
    virtual void Dispatch(const std::shared_ptr<RoutingContext>& routing,
                          const std::shared_ptr<OutboundContext>& outbound) = 0;
};

}  // namespace dispatcher

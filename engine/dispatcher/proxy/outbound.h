// What a rule's tag leads to: run on a flow's or datagram's outbound context,
// it writes the divert tag into the flow's endpoint and sets next-step bits.
#pragma once

#include <memory>

namespace dispatcher {

struct OutboundContext;

// Tags the rule parsers give to the outbounds they create themselves.
inline constexpr const char* kDefaultRoutingTag = "default_routing";
inline constexpr const char* kDefaultDnsTag = "default_dns";
inline constexpr const char* kDefaultDomainTag = "default_domain";
inline constexpr const char* kHardcodeLocalTag = "hardcode_local";
inline constexpr const char* kHardcodeTunnelTag = "hardcode_tunnel";

class Outbound {
public:
    virtual ~Outbound() = default;
    // Runs on the dispatching thread, possibly several at once: keeps no state.
    virtual void Process(const std::shared_ptr<OutboundContext>& context) = 0;
};

}  // namespace dispatcher

// A test of one property of a flow's routing context; a rule applies to a
// flow when every condition of its chain holds.
#pragma once

#include <cstdint>

namespace dispatcher {

struct RoutingContext;

// Bits of RoutingContext::ignoreMask: a caller that dispatches with partial
// knowledge sets the bits of the properties that must not count, and the
// condition answers true.
inline constexpr uint32_t kIgnoreDstPort = 0x001;
inline constexpr uint32_t kIgnoreSrcPort = 0x002;
inline constexpr uint32_t kIgnoreSrcIp = 0x004;
inline constexpr uint32_t kIgnoreDstIp = 0x008;
inline constexpr uint32_t kIgnoreTransportProtocol = 0x010;
inline constexpr uint32_t kIgnoreAppProtocol = 0x020;
inline constexpr uint32_t kIgnoreDomain = 0x040;
// Not a switch: port ranges of exactly 53 become wildcards.
inline constexpr uint32_t kDnsPortWildcard = 0x080;
inline constexpr uint32_t kIgnoreRuleType = 0x100;
inline constexpr uint32_t kIgnoreIsGame = 0x200;
inline constexpr uint32_t kIgnoreExclusive = 0x400;

// Which direction of the flow an address or port condition reads.
enum class Direction : uint8_t { Destination = 0, Source = 1 };

class Condition {
public:
    virtual ~Condition() = default;
    // Called on any dispatching thread, several at once.
    virtual bool Apply(const RoutingContext& context) const = 0;
};

}  // namespace dispatcher

// One routing decision's description of a flow or datagram: everything the
// rule conditions read, copied out of the endpoints so that no condition
// touches an endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {
class EndPointAdapter;
}

namespace dispatcher {

struct RoutingContext {
    RoutingContext() = default;
    // Datagram form, for the per-datagram deep check of a UDP session: the
    // session's remote endpoint, the host name known for its address (may be
    // empty), the datagram and its number within the session.
    RoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& remote, const std::string& host,
                   const hxproxy::BufferPtr& datagram, uint32_t number);

    uint8_t isDatagram = 0;
    uint8_t isGame = 0;
    uint32_t gameId = 0;
    std::string srcAddr;
    uint16_t srcPort = 0;
    std::string dstAddr;
    uint16_t dstPort = 0;
    uint32_t protocol = 0;
    std::string domain;
    std::string appProtocol;
    hxproxy::BufferPtr packet;
    std::string payload;
    int32_t packetCount = 0;
    // Condition kinds that count as satisfied (the conditions' kIgnore* bits).
    uint32_t ignoreMask = 0;
    uint8_t nodeExclusive = 0;
};

// Flow form: the flow's two endpoints (the source may be null), its first
// packet (may be null) and the host name the caller knows for the
// destination. A UDP query to port 53 takes its domain from the packet
// instead. Null, with a warning, when the destination is null.
std::shared_ptr<RoutingContext> CreateRoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& src,
                                                     const std::shared_ptr<hxproxy::EndPointAdapter>& dst,
                                                     const hxproxy::BufferPtr& packet,
                                                     const std::string& host);

// The datagram form made shared; null when there is no remote endpoint.
std::shared_ptr<RoutingContext> CreateRoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& remote,
                                                     const std::string& host,
                                                     const hxproxy::BufferPtr& datagram, uint32_t number);

}  // namespace dispatcher

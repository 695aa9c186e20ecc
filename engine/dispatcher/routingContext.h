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
    uint32_t ignoreMask = 0;
    uint8_t nodeExclusive = 0;
};

// Datagram form, for the per-datagram deep check of a UDP session: the
// session's remote endpoint, the name DNS answers taught for its address
// (may be empty), the datagram and its number within the session. Null when
// there is no endpoint.
std::shared_ptr<RoutingContext> CreateRoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& remote,
                                                     const std::string& domain,
                                                     const hxproxy::BufferPtr& datagram,
                                                     uint32_t packetCount);

}  // namespace dispatcher

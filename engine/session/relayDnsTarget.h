// Where the datagram tunnels address a flow's datagram in the relay's data
// header: DNS goes to the relay's own resolver (its loopback), and with a
// masquerade port to that port with the flow's tag in front of the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/common/buffer.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/tunnelDatagram.h"

namespace hxproxy {

struct RelayDnsTarget {
    TunnelDatagram::DataAddress to;
    // Bytes put in front of the payload, to take off again after the write.
    size_t prefix = 0;
};

// The address for `remote`, or for `flowDestination` when empty; a
// tag for the masquerade port goes in front of `payload` only when `remote`
// names the destination.
RelayDnsTarget relayDnsTarget(const EndPointAdapter& flowDestination,
                              const std::shared_ptr<EndPointAdapter>& remote, uint16_t dnsMasqPort,
                              uint32_t gameId, BufferAllocated& payload);

// A datagram from the masquerade port reaches the input as from port 53.
void restoreDnsPort(TunnelDatagram::DataAddress& source, uint16_t dnsMasqPort);

}  // namespace hxproxy

// Receive-side steps the datagram tunnel transports share: a read buffer
// that holds the relay's largest datagram whole, and fragments of one payload
// put together in place of the datagram that completed them.
#pragma once

#include <cstdint>

#include "engine/common/buffer.h"
#include "engine/common/sockaddrUnion.h"
#include "engine/fragment/packet.h"
#include "engine/session/tunnelDatagram.h"

namespace hxproxy {

// Frame geometry and room for a datagram framed at `mtu`; a new frame buffer
// when `buffer` is empty.
void prepareTunnelReadBuffer(BufferPtr& buffer, uint16_t mtu);

enum class TunnelReassembly { complete, waiting, dropped };

// Files the fragment `data` (which points into `buffer`) from `sender` in
// `table`. On complete, `buffer` holds the whole payload at the frame's head
// room; otherwise it is left as it was. The caller holds the table's lock.
TunnelReassembly reassembleTunnelFragment(packetManager& table, const sockaddr_union& sender,
                                          const TunnelDatagram::DataDatagram& data, BufferAllocated& buffer);

}  // namespace hxproxy

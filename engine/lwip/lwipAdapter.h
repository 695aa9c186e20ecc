// Copies between lwIP's packet buffers and the engine's: one copy each way,
// the engine side with the frame's head room so later layers prepend headers
// in place.
#pragma once

#include "engine/common/buffer.h"

struct netif;
struct pbuf;

namespace hxproxy {

class LwipAdapter {
public:
    // A new pool pbuf holding the buffer's bytes, owned by the caller; null
    // (logged) for an empty buffer, one over lwIP's 65,535 bytes, or when
    // lwIP has no memory.
    static struct pbuf* bufferToPbuf(const BufferPtr& buffer);
    // A datagram's payload in a RAM pbuf with room for the UDP and IP
    // headers in front, so lwIP prepends them in place instead of chaining
    // a header pbuf; null for an empty or oversized payload or without
    // memory. Owned by the caller.
    static struct pbuf* datagramToPbuf(const BufferPtr& buffer);
    // Hands one IP packet from the device to the stack through `netif`:
    // one copy into a pool pbuf, which lwIP owns once it took it. False
    // (logged under `who`) for a packet over 65,535 bytes, when there was no
    // memory or lwIP refused.
    static bool inputPacket(struct netif* netif, const BufferPtr& packet, const char* who);
    // A new buffer holding the bytes of the whole chain; null for an empty
    // chain or when no buffer can be had. The pbuf stays the caller's.
    static BufferPtr pbufToBuffer(const struct pbuf* p);
};

}  // namespace hxproxy

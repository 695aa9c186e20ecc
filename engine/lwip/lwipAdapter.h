// Copies between lwIP's packet buffers and the engine's: one copy each way,
// the engine side with the frame's head room so later layers prepend headers
// in place.
#pragma once

#include "engine/common/buffer.h"

struct pbuf;

namespace hxproxy {

class LwipAdapter {
public:
    // A new pool pbuf holding the buffer's bytes, owned by the caller; null
    // for an empty buffer or when lwIP has no memory. The length is taken as
    // lwIP's 16-bit length.
    static struct pbuf* bufferToPbuf(const BufferPtr& buffer);
    // A new buffer holding the bytes of the whole chain; null for an empty
    // chain or when no buffer can be had. The pbuf stays the caller's.
    static BufferPtr pbufToBuffer(const struct pbuf* p);
};

}  // namespace hxproxy

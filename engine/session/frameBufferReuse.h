// Reuse of a read buffer for the next read, so that a steady flow reads
// into the same storage instead of taking a new buffer per message.
#pragma once

#include "engine/common/bufferManager.h"

namespace hxproxy {

// Empties `buffer`, grows it to the read frame's capacity when smaller and
// puts its data start after the frame's aligned head room. Throws the
// buffer's "buffer_headroom" when the storage cannot hold the head room.
inline void resetFrameBuffer(BufferAllocated& buffer) {
    const Frame::Context& context = (*Singleton<BufferManager>::instance()->frame())[Frame::kReadContext];
    if (buffer.capacity() < context.adjustedCapacity())
        buffer.reset(context.adjustedCapacity(), context.bufferFlags());
    buffer.init_headroom(context.actualHeadroom(buffer.c_data_raw()));
}

}  // namespace hxproxy

/*
 * Both constructors go through buildFrame, so a manager always holds a Frame. Each newFrameBuffer
 * or newBuffer call reads the current Frame, so buffers made after a rebuild use the new one.
 */
#include "engine/common/bufferManager.h"

namespace hxproxy {

BufferManager::BufferManager() : BufferManager(true, kDefaultMtu, kDefaultControlPayload, false) {}

BufferManager::BufferManager(bool align, uint32_t mtu, uint32_t controlPayload, bool verbose) {
    buildFrame(align, mtu, controlPayload, verbose);
}

void BufferManager::buildFrame(bool align, uint32_t mtu, uint32_t controlPayload, bool /*verbose*/) {
    m_frame = Frame::build(align, mtu, controlPayload);
}

}  // namespace hxproxy

// The process-wide buffer manager: owns the Frame and hands out the engine's
// packet buffers (newFrameBuffer for reads, newBuffer for a known length).
#pragma once

#include <cstdint>

#include "engine/common/buffer.h"
#include "engine/common/frame.h"
#include "engine/log/singleton.h"

namespace hxproxy {

class BufferManager {
public:
    static constexpr uint32_t kDefaultMtu = 1500;
    static constexpr uint32_t kDefaultControlPayload = 65535;

    // Alignment on, MTU 1500, control payload 65535.
    BufferManager();
    BufferManager(bool align, uint32_t mtu, uint32_t controlPayload, bool verbose);

    // Replaces the Frame (`verbose` has no effect).
    void buildFrame(bool align, uint32_t mtu, uint32_t controlPayload, bool verbose);

    // 8720 bytes at MTU 1500, content aligned so that address + 1 is a
    // multiple of 16, at least 512 bytes of head room; count 1; no BUF_GROW.
    BufferPtr newFrameBuffer() const { return (*m_frame)[Frame::kReadContext].newFrameBuffer(); }
    // Room for exactly `payload` bytes behind 512 bytes of head room; count 1.
    BufferPtr newBuffer(uint32_t payload) const {
        return (*m_frame)[Frame::kPayloadContext].newSizedBuffer(payload);
    }

    const Frame::Ptr& frame() const noexcept { return m_frame; }

private:
    Frame::Ptr m_frame;
};

// Shorthands through the process-wide manager.
inline BufferPtr newFrameBuffer() {
    return Singleton<BufferManager>::instance()->newFrameBuffer();
}
inline BufferPtr newBuffer(uint32_t payload) {
    return Singleton<BufferManager>::instance()->newBuffer(payload);
}

}  // namespace hxproxy

// Frame: the table of 18 sizing records ("contexts") from which buffers get
// their head room, payload room, tail room and content alignment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/common/buffer.h"
#include "engine/common/rc.h"

namespace hxproxy {

class Frame : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<Frame>;

    static constexpr size_t kContextCount = 18;
    // Contexts with a role of their own; the others are plain copies of the
    // default record.
    static constexpr unsigned kReadContext = 4;     // packets read from sockets, tun and tunnels
    static constexpr unsigned kReadContextAlt = 5;  // alignment adjust 3
    static constexpr unsigned kPayloadContext = 6;  // buffers sized for a known payload
    static constexpr unsigned kControlContext = 8;  // payload capped by the control-channel limit
    static constexpr unsigned kLargeContext = 16;   // four payloads, no head room
    static constexpr unsigned kEmptyContext = 17;   // no room at all
    static constexpr uint32_t kAllContexts = (1u << kContextCount) - 1;

    class Context {
    public:
        Context() noexcept = default;
        Context(size_t headroom, size_t payload, size_t tailroom, size_t alignAdjust, size_t alignBlock,
                uint32_t bufferFlags) noexcept
            : m_headroom(headroom),
              m_payload(payload),
              m_tailroom(tailroom),
              m_alignAdjust(alignAdjust),
              m_alignBlock(alignBlock),
              m_bufferFlags(bufferFlags),
              m_adjHeadroom(headroom + alignBlock),
              m_adjCapacity(headroom + alignBlock + payload + tailroom) {}

        size_t headroom() const noexcept { return m_headroom; }
        size_t payload() const noexcept { return m_payload; }
        size_t tailroom() const noexcept { return m_tailroom; }
        size_t alignAdjust() const noexcept { return m_alignAdjust; }
        size_t alignBlock() const noexcept { return m_alignBlock; }
        uint32_t bufferFlags() const noexcept { return m_bufferFlags; }
        size_t adjustedHeadroom() const noexcept { return m_adjHeadroom; }
        size_t adjustedCapacity() const noexcept { return m_adjCapacity; }
        void setAdjustedCapacity(size_t capacity) noexcept { m_adjCapacity = capacity; }

        // Head room that puts the content start at the first address at or
        // after array + headroom for which address + alignAdjust is a
        // multiple of the alignment block.
        size_t actualHeadroom(const void* array) const noexcept {
            const uintptr_t start = reinterpret_cast<uintptr_t>(array) + m_headroom + m_alignAdjust;
            return m_headroom + ((m_alignBlock - 1) & (0 - start));
        }
        // The same with the array address left out (buffers sized for a payload).
        size_t alignedHeadroom() const noexcept {
            return m_headroom + ((m_alignBlock - 1) & (0 - (m_headroom + m_alignAdjust)));
        }

        // A new buffer of the adjusted capacity with aligned, empty content.
        BufferPtr newFrameBuffer() const {
            BufferPtr buf = BufferAllocated::create(m_adjCapacity, m_adjCapacity ? m_bufferFlags : 0);
            buf->init_headroom(actualHeadroom(buf->c_data_raw()));
            return buf;
        }
        // A new buffer with room for exactly `payload` bytes behind the aligned head room.
        BufferPtr newSizedBuffer(size_t payload) const {
            BufferPtr buf = BufferAllocated::create(payload + alignedHeadroom(), 0);
            buf->init_headroom(alignedHeadroom());
            return buf;
        }

    private:
        size_t m_headroom = 0;
        size_t m_payload = 0;
        size_t m_tailroom = 0;
        size_t m_alignAdjust = 0;
        size_t m_alignBlock = 1;
        uint32_t m_bufferFlags = 0;
        size_t m_adjHeadroom = 0;
        size_t m_adjCapacity = 0;
    };

    Frame() noexcept = default;

    // The buffer manager's table; the capacities are equalised only when
    // `equalize`.
    static Ptr build(bool align, uint32_t mtu, uint32_t controlPayload, bool equalize = true);

    Context& operator[](size_t i) noexcept { return m_contexts[i]; }
    const Context& operator[](size_t i) const noexcept { return m_contexts[i]; }

    void setAll(const Context& c) noexcept { m_contexts.fill(c); }

    // Raises the adjusted capacity of every context selected by `mask` (bit i
    // for context i) to the largest adjusted capacity among them.
    void equalizeCapacity(uint32_t mask) noexcept;

private:
    std::array<Context, kContextCount> m_contexts{};
};

}  // namespace hxproxy

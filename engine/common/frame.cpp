/*
 * Builds the buffer sizing table. Every context starts as the default record, then the read,
 * control, large and empty contexts get records of their own. Last, the adjusted capacities of all
 * contexts can be raised to one common value.
 */
#include "engine/common/frame.h"

#include <algorithm>

namespace hxproxy {

Frame::Ptr Frame::build(bool align, uint32_t mtu, uint32_t controlPayload, bool equalize) {
    constexpr size_t kHeadroom = 512;
    constexpr size_t kTailroom = 512;
    constexpr size_t kAlignBlock = 16;

    const uint32_t sum = mtu + 512u;
    // Payload room is the MTU plus 512 but never under 2048: an MTU of 1500 gives 2048, and 9000
    // gives 9512.
    const size_t payload = sum > 2048u ? sum : 2048u;

    Ptr frame(new Frame());
    frame->setAll(Context(kHeadroom, payload, kTailroom, 0, kAlignBlock, 0));
    if (align) {
        (*frame)[kReadContext] = Context(kHeadroom, payload, kTailroom, 1, kAlignBlock, 0);
        (*frame)[kReadContextAlt] = Context(kHeadroom, payload, kTailroom, 3, kAlignBlock, 0);
    }
    (*frame)[kControlContext] =
        Context(kHeadroom, std::min<size_t>(payload, controlPayload), kTailroom, 0, kAlignBlock, 0);
    (*frame)[kLargeContext] = Context(0, 4 * payload, kTailroom, 0, kAlignBlock, 0);
    (*frame)[kEmptyContext] = Context(0, 0, 0, 0, kAlignBlock, 0);
    if (equalize) frame->equalizeCapacity(kAllContexts);
    return frame;
}

void Frame::equalizeCapacity(uint32_t mask) noexcept {
    // Two passes: the first finds the largest selected capacity, the second sets every selected
    // context to it; a zero mask changes nothing.
    size_t largest = 0;
    for (size_t i = 0; i < kContextCount; ++i) {
        if (mask & (1u << i)) largest = std::max(largest, m_contexts[i].adjustedCapacity());
    }
    for (size_t i = 0; i < kContextCount; ++i) {
        if (mask & (1u << i)) m_contexts[i].setAdjustedCapacity(largest);
    }
}

}  // namespace hxproxy

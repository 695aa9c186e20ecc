/*
 * Gives every frame context 512 bytes of headroom and tailroom and 16-byte alignment. The payload
 * is tun_mtu plus 512, but at least 2048, so an MTU of 1500 gives 2048 and an MTU of 9000 gives
 * 9512. The verbose flag is ignored.
 */
#include "engine/tun/client/frameInit.h"

#include <algorithm>

namespace hxproxy {

Frame::Ptr frame_init(bool align_adjust_3_1, uint32_t tun_mtu, uint32_t control_channel_payload,
                      bool /*verbose*/) {
    constexpr size_t kHeadroom = 512;
    constexpr size_t kTailroom = 512;
    constexpr size_t kAlignBlock = 16;
    const size_t payload = std::max<size_t>(size_t(tun_mtu) + 512, 2048);

    Frame::Ptr frame(new Frame());
    frame->setAll(Frame::Context(kHeadroom, payload, kTailroom, 0, kAlignBlock, 0));
    // With the flag set, contexts 5 and 4 take 3 and 1 where the others have 0. Context 8 is
    // capped at control_channel_payload, and only context 11 gets BUF_GROW.
    if (align_adjust_3_1) {
        (*frame)[5] = Frame::Context(kHeadroom, payload, kTailroom, 3, kAlignBlock, 0);
        (*frame)[4] = Frame::Context(kHeadroom, payload, kTailroom, 1, kAlignBlock, 0);
    }
    (*frame)[8] = Frame::Context(kHeadroom, std::min<size_t>(payload, control_channel_payload), kTailroom, 0,
                                 kAlignBlock, 0);
    (*frame)[11] = Frame::Context(kHeadroom, payload, kTailroom, 0, kAlignBlock, BUF_GROW);
    frame->equalizeCapacity(Frame::kAllContexts);
    return frame;
}

}  // namespace hxproxy

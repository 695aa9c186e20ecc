// The frame of a tun client's buffers: every context with 512 bytes of head
// and tail room around a payload of max(MTU + 512, 2048).
#pragma once

#include <cstdint>

#include "engine/common/frame.h"

namespace hxproxy {

Frame::Ptr frame_init(bool align_adjust_3_1, uint32_t tun_mtu, uint32_t control_channel_payload,
                      bool verbose);

}  // namespace hxproxy

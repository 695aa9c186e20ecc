// A packet device: the tun input, the LAN-sharing input or the nfs input.
#pragma once

#include "engine/common/buffer.h"

namespace hxproxy {

class InputBase {
public:
    virtual ~InputBase() = default;
    virtual bool start(bool flag) = 0;
    virtual void stop() = 0;
    // Writes one IP packet into the device.
    virtual void send(BufferPtr packet) = 0;
};

}  // namespace hxproxy

// A packet device: the tun input, the LAN-sharing input or the nfs input.
#pragma once

#include "engine/common/buffer.h"

namespace hxproxy {

// Order: the input manager makes one input per run, start once, send for
// every packet the engine hands back, stop once at the end; all on the
// engine's loop. The manager owns the input (shared); the input refers
// back to its manager by plain pointer and reports its device's packets,
// errors and connection through it, on the loop.
class InputBase {
public:
    virtual ~InputBase() = default;
    // Brings the device up. `flag`: for the tun input, whether local
    // traffic is checked; others ignore it. False (or a thrown error) when
    // the device could not start; the manager then drops the input. The
    // connection itself may be reported later through the manager.
    virtual bool start(bool flag) = 0;
    // Takes the device down; nothing is reported afterwards. Idempotent.
    virtual void stop() = 0;
    // Writes one IP packet into the device; `packet` (never null) is taken
    // over. A packet the device cannot take is dropped.
    virtual void send(BufferPtr packet) = 0;
};

}  // namespace hxproxy

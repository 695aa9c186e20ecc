// What a packet device reports to the input manager that owns it, so that a
// device living in another folder needs only this face of the manager. Called
// on the engine's loop thread; the device hands over the buffers.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class TunBuilderBase;

class InputEvents {
public:
    // The device is up; the buffer holds its addresses as a JSON object.
    virtual void onInputConnected(BufferPtr buffer) = 0;
    // The device failed; the buffer holds the code and message as JSON.
    virtual void onInputError(BufferPtr buffer) = 0;
    // onInputError with the JSON of `code` and `message`.
    void reportInputError(uint32_t code, const std::string& message);
    // One IP packet read from the device.
    virtual void onInputPacket(BufferPtr buffer) = 0;
    // The run's tun builder, or null when there is none.
    virtual TunBuilderBase* getTunBuilder() const = 0;

protected:
    ~InputEvents() = default;
};

}  // namespace hxproxy

// A protocol ruler: recognises a protocol in a flow's first payload (payload
// rulers) or answers for addresses and whole IP packets (packet rulers). The
// protocol filter holds them by shared pointer and calls them from whichever
// loop handles the flow, outside its own lock.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class ProtocolRuler {
public:
    using PacketCallback = std::function<void(BufferPtr)>;

    virtual ~ProtocolRuler() = default;

    // The key of the ruler's action in the filter.
    virtual std::string getName() = 0;
    virtual bool getFlag() = 0;
    // The "rulers" array of the ruler's configuration entry.
    virtual void initial(const rapidjson::Value& rulers) = 0;
    // Whether a whole IP packet is the ruler's.
    virtual bool matchBuffer(const BufferPtr& packet) = 0;
    // Whether a flow's first payload is the ruler's.
    virtual bool match(const BufferPtr& payload, uint32_t protocol) = 0;
    // Whether an IPv4 address (host order) is the ruler's; `value` is written
    // only on true.
    virtual bool matchAddress(uint32_t address, uint32_t& value) = 0;
    // True when a hit must not end the filter's search.
    virtual bool continueAfterMatch() = 0;
    // Where the ruler delivers packets it produces itself.
    virtual void setCallback(PacketCallback callback) = 0;
};

}  // namespace hxproxy

// The hub interface that components post their tun messages and new flows
// into, and the base through which a component holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/buffer.h"

namespace hxproxy {

class EndPointAdapter;
class OutputTransportBase;

// Kind of a tun message; the values and their handling belong to Intermediary.
using TunMessageType = uint32_t;

class IntermediaryBase {
public:
    // `buffer` may be empty for messages that carry no packet.
    virtual void onTunMessage(TunMessageType type, BufferPtr& buffer, uint32_t gameId) = 0;
    // The output transport for a new flow; empty when none could be made.
    virtual std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter endpoint, EndPointAdapter source,
                                                               uint32_t gameId) = 0;
    virtual ~IntermediaryBase() = default;
};

class MessagePost {
public:
    virtual void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) { m_intermediary = intermediary; }
    virtual ~MessagePost() = default;

protected:
    std::shared_ptr<IntermediaryBase> m_intermediary;
};

}  // namespace hxproxy

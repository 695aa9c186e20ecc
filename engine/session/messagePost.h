// The hub interface that components post their tun messages and new flows
// into, and the base through which a component holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/buffer.h"
#include "engine/flow/tunMessage.h"

namespace hxproxy {

class EndPointAdapter;
class OutputTransportBase;

// The run's hub between the input, the packet-processing component and the
// control sessions. Called on the engine's loop thread only.
class IntermediaryBase {
public:
    // A message from the input or a component, by type; the callee takes
    // `buffer`, empty for messages that carry no packet.
    virtual void onTunMessage(TunMessageType type, BufferPtr buffer, uint32_t gameId) = 0;
    // True while the packets of device messages are only copied from and
    // let go before onTunMessage returns (TunClientParent::copies_packets).
    virtual bool copiesDevicePackets() const { return false; }
    // The output transport for a new flow towards `endpoint` from `source`,
    // asked once per flow by the packet-processing component; empty when no
    // control session could make one. The caller owns what it gets.
    virtual std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter endpoint,
                                                               EndPointAdapter source, uint32_t gameId) = 0;
    virtual ~IntermediaryBase() = default;
};

// A component that posts into the run's intermediary. It holds the hub
// strongly until the run's stop releases the component.
class MessagePost {
public:
    // Once per run, on the loop thread, before any packet flows.
    virtual void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) {
        m_intermediary = intermediary;
    }
    virtual ~MessagePost() = default;

protected:
    std::shared_ptr<IntermediaryBase> m_intermediary;
};

}  // namespace hxproxy

// The answer of one dispatch: what the caller must do next with the flow or
// datagram, filled in by the outbound the rules selected.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/buffer.h"

namespace hxproxy {
class EndPointAdapter;
}

namespace dispatcher {

class DeepCheckDispatcher;

struct OutboundContext {
    static constexpr uint32_t kBlock = 0x01;
    static constexpr uint32_t kForward = 0x02;
    static constexpr uint32_t kDeepCheck = 0x04;
    // Deep check of one datagram.
    static constexpr uint32_t kResponse = 0x08;
    static constexpr uint32_t kEnd = 0x10;
    static constexpr uint32_t kPass = 0x20;
    static constexpr uint32_t kAreaResponse = 0x40;

    OutboundContext() = default;
    explicit OutboundContext(hxproxy::BufferPtr datagram) : packet(std::move(datagram)) {}

    uint32_t nextStep = 0;
    // The flow's destination; outbounds write the divert tag into it.
    std::shared_ptr<hxproxy::EndPointAdapter> endpoint;
    // Attached to the flow's session when kDeepCheck is set.
    std::shared_ptr<DeepCheckDispatcher> deepCheckDispatcher;
    // The datagram under deep check; a response outbound replaces it with
    // the reply to deliver.
    hxproxy::BufferPtr packet;
    // Milliseconds before a reply is delivered.
    uint32_t delay = 0;
};

}  // namespace dispatcher

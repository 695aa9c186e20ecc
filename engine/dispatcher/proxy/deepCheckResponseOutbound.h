// Answers a deep-checked datagram itself: with a copy of it ("echo") or with
// the area reply its request asks for ("codAreaEcho"), after a delay.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/buffer.h"
#include "engine/dispatcher/proxy/outbound.h"

namespace dispatcher {

class DeepCheckResponseOutbound : public Outbound {
public:
    DeepCheckResponseOutbound(std::string resType, uint32_t delay)
        : m_resType(std::move(resType)), m_delay(delay) {}

    void Process(const std::shared_ptr<OutboundContext>& context) override;

    // The 27- or 29-byte area reply to a request of kind 0 or 1 (its byte
    // 17); null, logged, for any other kind or a request too short to have one.
    static hxproxy::BufferPtr buildCodReply(const hxproxy::BufferPtr& request);

    const std::string& resType() const { return m_resType; }
    uint32_t delay() const { return m_delay; }

private:
    std::string m_resType;
    uint32_t m_delay = 0;
};

}  // namespace dispatcher

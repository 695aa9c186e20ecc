/*
 * Answers a deep-checked datagram from the dispatcher itself. Process chooses the reply by
 * resType, sets the matching next-step bit and the delay, and replaces the context's packet with
 * the reply buffer. The reply is either a byte copy of the datagram or one that buildCodReply
 * assembles from fields of the request.
 */
#include "engine/dispatcher/proxy/deepCheckResponseOutbound.h"

#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

namespace {

constexpr size_t kCodReplyRoom = 100;
constexpr size_t kCodKindOffset = 17;
constexpr uint8_t kCodReplyHead = 0x29;

// Builds a new buffer of the request's size that holds its bytes, so the reply shares no storage
// with the request. A null request gives null.
hxproxy::BufferPtr copyOf(const hxproxy::BufferPtr& request) {
    if (!request) return nullptr;
    hxproxy::BufferPtr copy = hxproxy::newBuffer(static_cast<uint32_t>(request->size()));
    copy->write(request->c_data(), request->size());
    return copy;
}

}  // namespace

hxproxy::BufferPtr DeepCheckResponseOutbound::buildCodReply(const hxproxy::BufferPtr& request) {
    if (!request || request->size() <= kCodKindOffset) {
        HXLOG_ERROR("cod request error: %d bytes, no request kind",
                    request ? static_cast<int>(request->size()) : 0);
        return nullptr;
    }
    const uint8_t* in = request->c_data();
    const uint8_t kind = in[kCodKindOffset];
    if (kind > 1) {
        HXLOG_ERROR("cod request error:%x", static_cast<unsigned>(kind));
        return nullptr;
    }
    // The buffer is sized for the longest reply and zeroed, so every byte the branches below leave
    // alone is 0. set_size then trims it to the reply's real length.
    hxproxy::BufferPtr reply = hxproxy::newBuffer(kCodReplyRoom);
    reply->set_size(kCodReplyRoom);
    uint8_t* out = reply->data();
    std::memset(out, 0, kCodReplyRoom);
    out[0] = kCodReplyHead;
    // Request bytes 9 to 12 go to reply bytes 1 to 4, and request bytes 1 to 8 go to reply bytes 5
    // to 12. The size check above guarantees at least 18 request bytes.
    std::memcpy(out + 1, in + 9, 4);
    std::memcpy(out + 5, in + 1, 8);
    out[13] = 1;
    // Kind 0 keeps 27 bytes (0 to 26). Kind 1 also sets bytes 14 and 26 and keeps 29.
    if (kind == 0) {
        reply->set_size(27);
    } else {
        out[14] = 2;
        out[26] = 1;
        reply->set_size(29);
    }
    return reply;
}

void DeepCheckResponseOutbound::Process(const std::shared_ptr<OutboundContext>& context) {
    if (!context) return;
    if (m_resType == "echo") {
        context->nextStep |= OutboundContext::kResponse;
        context->delay = m_delay;
        context->packet = copyOf(context->packet);
    } else if (m_resType == "codAreaEcho") {
        context->nextStep |= OutboundContext::kAreaResponse;
        context->delay = m_delay;
        context->packet = buildCodReply(context->packet);
    } else {
        // For an unknown resType the context is left unchanged, so this outbound gives the
        // datagram no next step.
        HXLOG_WARN("deep check response,but resType is %s which we do not support", m_resType.c_str());
    }
}

}  // namespace dispatcher

/*
 * Converts between the engine's buffers and lwIP's pbufs. Every copy into lwIP goes through
 * copyIn, which reports why it failed in a CopyFault, so each public entry can choose its own log
 * lines or stay silent. Whole packets go into pool pbufs at the raw layer. UDP payloads go into
 * RAM pbufs at the transport layer. pbufToBuffer walks a chain back into one engine buffer.
 */
#include "engine/lwip/lwipAdapter.h"

extern "C" {
#include "lwip/netif.h"
#include "lwip/pbuf.h"
}

#include <algorithm>
#include <new>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// The largest UDP payload an IPv4 datagram carries.
constexpr size_t kMaxDatagramPayload = 65535 - 20 - 8;

// lwIP's lengths are 16 bits: a longer buffer would be cut, not copied.
constexpr size_t kMaxPbufLength = 0xFFFF;

// Why copyIn returned null; none whenever it returned a pbuf.
enum class CopyFault { none, tooLong, alloc, take };

// One copy into a new pbuf.
struct pbuf* copyIn(const BufferPtr& buffer, pbuf_layer layer, pbuf_type type, CopyFault& fault) {
    // A null buffer counts as zero bytes: it yields an empty pbuf with no take at all (see the
    // length check below).
    const size_t size = buffer ? buffer->size() : 0;
    // Checked before the cast to u16_t, which would otherwise wrap: 65,536 bytes would become a
    // zero-length pbuf.
    if (size > kMaxPbufLength) {
        fault = CopyFault::tooLong;
        return nullptr;
    }
    const auto length = static_cast<u16_t>(size);
    struct pbuf* p = pbuf_alloc(layer, length, type);
    if (!p) {
        fault = CopyFault::alloc;
        return nullptr;
    }
    if (length && pbuf_take(p, buffer->c_data(), length) != ERR_OK) {
        fault = CopyFault::take;
        // A failed take frees the pbuf here, so a caller never holds a partly filled one.
        pbuf_free(p);
        return nullptr;
    }
    fault = CopyFault::none;
    return p;
}

}  // namespace

struct pbuf* LwipAdapter::bufferToPbuf(const BufferPtr& buffer) {
    // Empty input is refused here, so the fault logs below only ever concern non-empty buffers.
    if (!buffer || buffer->size() == 0) {
        HXLOG_ERROR("allocate pbuffer failed buffer size is zero");
        return nullptr;
    }
    CopyFault fault;
    struct pbuf* p = copyIn(buffer, PBUF_RAW, PBUF_POOL, fault);
    const size_t length = buffer->size();
    if (fault == CopyFault::tooLong) HXLOG_ERROR("buffer of %zu bytes is over lwIP's 65535: dropped", length);
    if (fault == CopyFault::alloc) HXLOG_ERROR("pbuf_alloc size:%zu failed", length);
    if (fault == CopyFault::take) HXLOG_ERROR("write data to pbuffer size:%zu failed", length);
    return p;
}

struct pbuf* LwipAdapter::datagramToPbuf(const BufferPtr& buffer) {
    // 65,535 − 20 − 8 = 65,507. A 65,508-byte payload is refused silently here, before copyIn's
    // looser 65,535 bound could pass it.
    if (!buffer || buffer->size() == 0 || buffer->size() > kMaxDatagramPayload) return nullptr;
    CopyFault fault;
    return copyIn(buffer, PBUF_TRANSPORT, PBUF_RAM, fault);
}

bool LwipAdapter::inputPacket(struct netif* netif, const BufferPtr& packet, const char* who) {
    CopyFault fault;
    struct pbuf* p = copyIn(packet, PBUF_RAW, PBUF_POOL, fault);
    if (!p) {
        if (fault == CopyFault::tooLong)
            HXLOG_ERROR("%s: packet of %zu bytes is over lwIP's 65535: dropped", who, packet->size());
        if (fault == CopyFault::alloc) HXLOG_ERROR("%s: OOM", who);
        if (fault == CopyFault::take) HXLOG_ERROR("%s: pbuf write failed", who);
        return false;
    }
    // Without an interface there is no input function: lwIP refuses.
    const err_t rc = netif && netif->input ? netif->input(p, netif) : static_cast<err_t>(ERR_IF);
    // lwIP takes the pbuf only on ERR_OK; on refusal it is still ours to free.
    if (rc != ERR_OK) {
        HXLOG_DEBUG("%s: input failed", who);
        pbuf_free(p);
        return false;
    }
    return true;
}

BufferPtr LwipAdapter::pbufToBuffer(const struct pbuf* p) {
    if (!p || p->tot_len == 0) {
        HXLOG_ERROR("allocate buffer failed pbuffer length is zero");
        return {};
    }
    BufferPtr buffer;
    // A failed allocation may throw; it ends as the same empty result as a null buffer.
    try {
        buffer = Singleton<BufferManager>::instance()->newBuffer(p->tot_len);
    } catch (const std::bad_alloc&) {
    }
    if (!buffer) {
        HXLOG_ERROR("allocate buffer failed length:%u", static_cast<unsigned>(p->len));
        return {};
    }
    // Up to the total: a chain may run on into the next packet of a queue.
    size_t copied = 0;
    for (const struct pbuf* q = p; q && copied < p->tot_len; q = q->next) {
        // Each link adds at most what the total still lacks. With tot_len 100 and two 60-byte
        // links, 60 and then 40 bytes are copied.
        const size_t n = std::min<size_t>(q->len, p->tot_len - copied);
        buffer->write(static_cast<const unsigned char*>(q->payload), n);
        copied += n;
    }
    return buffer;
}

}  // namespace hxproxy

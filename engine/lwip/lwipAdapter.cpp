#include "engine/lwip/lwipAdapter.h"

extern "C" {
#include "lwip/pbuf.h"
}

#include <algorithm>
#include <new>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

struct pbuf* LwipAdapter::bufferToPbuf(const BufferPtr& buffer) {
    if (!buffer || buffer->size() == 0) {
        HXLOG_ERROR("allocate pbuffer failed buffer size is zero");
        return nullptr;
    }
    const auto length = static_cast<u16_t>(buffer->size());
    struct pbuf* p = pbuf_alloc(PBUF_RAW, length, PBUF_POOL);
    if (!p) {
        HXLOG_ERROR("pbuf_alloc size:%u failed", static_cast<unsigned>(length));
        return nullptr;
    }
    if (pbuf_take(p, buffer->c_data(), length) != ERR_OK) {
        HXLOG_ERROR("write data to pbuffer size:%u failed", static_cast<unsigned>(length));
        pbuf_free(p);
        return nullptr;
    }
    return p;
}

BufferPtr LwipAdapter::pbufToBuffer(const struct pbuf* p) {
    if (!p || p->tot_len == 0) {
        HXLOG_ERROR("allocate buffer failed pbuffer length is zero");
        return {};
    }
    BufferPtr buffer;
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
        const size_t n = std::min<size_t>(q->len, p->tot_len - copied);
        buffer->write(static_cast<const unsigned char*>(q->payload), n);
        copied += n;
    }
    return buffer;
}

}  // namespace hxproxy

/*
 * Runs many extended-KCP streams over one conversation. A hash map keyed by stream id owns one
 * control block per stream, each built from the container's saved settings. Incoming datagrams are
 * routed by the 16-bit id in header bytes 4 and 5, and a new stream is made only for a plausible
 * datagram while under the stream limit; outgoing messages go to the stream the caller names. A
 * stream that receives input enters the ready queue once, tracked by its inqueue flag, and id-0
 * receives serve queued streams in turn. Setters store a value for future streams and push it to
 * every existing one, and ikcp_update_proxy drives every stream's clock.
 */
#include "engine/kcp/ikcpProxy.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace hxproxy::kcpext {
namespace {

void proxyLog(ikcp_proxy* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats into a 1024-byte line, cutting longer text, and hands it to the container's log callback
// with stream id 0; nothing is formatted while no callback is set.
void proxyLog(ikcp_proxy* p, const char* fmt, ...) {
    if (!p->writelog) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    p->writelog(line, 0, p->user);
}

template <typename F>
void forEachStream(ikcp_proxy* p, F&& f) {
    // Each entry's next link is read after f returns, so f must leave the visited entry in the
    // map; removal during a walk uses the loop in ikcp_timeout_proxy instead.
    for (kcp_chash* e = p->streams; e; e = static_cast<kcp_chash*>(e->hh.next))
        f(e->key, static_cast<ikcpcb*>(e->value));
}

ikcpcb* findStream(ikcp_proxy* p, uint32_t id) {
    return static_cast<ikcpcb*>(kcp_find_chash(p->streams, id));
}

// Builds a stream from the container's stored settings and registers it; returns null, with
// nothing left allocated, at the stream limit or when the create or the insert fails.
ikcpcb* createStream(ikcp_proxy* p, uint32_t id, const char* who) {
    if (p->streamnum >= p->maxstreams) {
        proxyLog(p, "%s: stream limit %u reached, refusing stream: %u", who, p->maxstreams, id);
        return nullptr;
    }
    ikcpcb* kcp = ikcp_create(p->conv, p->user);
    if (!kcp) return nullptr;
    ikcp_setoutput(kcp, p->output);
    ikcp_setmtu(kcp, static_cast<int>(p->mtu));
    ikcp_wndsize(kcp, static_cast<int>(p->sndwnd), static_cast<int>(p->rcvwnd));
    ikcp_setdup(kcp, p->dup);
    ikcp_nodelay(kcp, static_cast<int>(p->nodelay), static_cast<int>(p->interval),
                 static_cast<int>(p->resend), static_cast<int>(p->nocwnd));
    // The header carries 16 bits of stream id: keys from ikcp_input_proxy already fit, and a
    // larger key keeps only its low bits, so 65537 goes out as 1.
    ikcp_setsid(kcp, static_cast<uint16_t>(id % 65536));
    ikcp_setlog(kcp, static_cast<int>(p->logmask), p->writelog);
    // Starts the new stream's clock at the container's last update time instead of waiting for the
    // next ikcp_update_proxy.
    ikcp_update(kcp, p->current);
    int status = 0;
    p->streams = kcp_add_chash(p->streams, id, kcp, &status);
    // A non-zero status means the stream was not added, so it is released here and never counted.
    if (status != 0) {
        proxyLog(p, "%s: Failed to add stream to hash: %u", who, id);
        ikcp_release(kcp);
        return nullptr;
    }
    ++p->streamnum;
    ikcp_log(kcp, IKCP_LOG_INFO, "%s: New stream created: %u, total streams: %d", who, id,
             static_cast<int>(p->streamnum));
    return kcp;
}

void removeStream(ikcp_proxy* p, uint32_t id, ikcpcb* kcp) {
    // The map entry goes before the block is released, so no lookup can return a freed stream; the
    // caller must not use kcp afterwards.
    p->streams = kcp_del_chash(p->streams, id);
    ikcp_release(kcp);
    --p->streamnum;
    // Keeps "an id is queued at most once" true when the id is reused.
    kcp_queue_remove(&p->ready, id);
}

void markReady(ikcp_proxy* p, uint32_t id, ikcpcb* kcp) {
    // Only a queued id counts as listed, so a stream that found the queue
    // full is queued by a later datagram once there is room.
    if (kcp->inqueue == 0 && kcp_queue_push(&p->ready, id) == 0) kcp->inqueue = 1;
}

// Checks a datagram for an unknown stream before anything is created for it:
// every segment of our conversation and of the one stream, complete, with a
// known command.
bool plausibleDatagram(const ikcp_proxy* p, const char* data, long size, uint16_t sid) {
    if (size < static_cast<long>(IKCP_OVERHEAD)) return false;
    long off = 0;
    // Walks segment by segment: a 26-byte header, read as conversation at bytes 0 to 3, stream id
    // little-endian at 4 and 5, command at 6 and payload length as the low 24 bits of the word at
    // 22, then that many payload bytes.
    while (size - off >= static_cast<long>(IKCP_OVERHEAD)) {
        const char* h = data + off;
        if (ikcp_getconv(h) != p->conv) return false;
        const auto segSid =
            static_cast<uint16_t>(static_cast<uint8_t>(h[4]) | (static_cast<uint8_t>(h[5]) << 8));
        const auto cmd = static_cast<uint8_t>(h[6]);
        const uint32_t len = ikcp_getconv(h + 22) & 0x00FFFFFFu;
        if (segSid != sid || cmd < IKCP_CMD_PUSH || cmd > IKCP_CMD_CTL_ACK) return false;
        off += static_cast<long>(IKCP_OVERHEAD);
        // A payload running past the datagram rejects it: with 40 bytes and a claimed length of
        // 20, off reaches 26 and 20 > 14 fails.
        if (len > static_cast<uint32_t>(size - off)) return false;
        off += static_cast<long>(len);
    }
    // Leftover bytes shorter than a header end the loop unchecked.
    return true;
}

// A peer's fragments are joined in the first fragment's block, behind where
// its datagram put it: a longer message can never be taken whole. Dropped,
// it keeps no reader waiting. Returns the size of the next message, -1 when
// none is complete.
int dropUntakeable(ikcp_proxy* p, uint32_t id, ikcpcb* kcp) {
    int size = ikcp_peeksize(kcp);
    // ikcp_peeksize and ikcp_peekroom are both -1 when nothing is complete, so the loop stops on
    // an empty stream as well as on a message that fits.
    while (size > ikcp_peekroom(kcp)) {
        proxyLog(p, "ikcp_recv_proxy: dropped a message of %d bytes on stream: %u", size, id);
        // ikcp_recv hands over the dropped message's block, which is freed at once.
        ioblock_free(ikcp_recv(kcp));
        size = ikcp_peeksize(kcp);
    }
    return size;
}

int recvFrom(ikcp_proxy* p, uint32_t id, ikcpcb* kcp, char* buffer, int capacity) {
    const int size = dropUntakeable(p, id, kcp);
    if (size < 0) return -1;
    // Checked before ikcp_recv so a too-small buffer leaves the message queued.
    if (size > capacity) return IKCP_PROXY_BUFFER_TOO_SMALL;
    IOBLOCK* msg = ikcp_recv(kcp);
    if (!msg) return -1;
    // The payload starts at the block's read pointer; a zero-length message copies nothing and
    // returns 0.
    const int32_t n = ioblock_len(msg);
    if (n > 0) std::memcpy(buffer, ioblock_data(msg), static_cast<std::size_t>(n));
    ioblock_free(msg);
    return n;
}

}  // namespace

ikcp_proxy* ikcp_create_proxy(uint32_t conv, void* user) {
    auto* p = static_cast<ikcp_proxy*>(kcp_malloc(sizeof(ikcp_proxy)));
    if (!p) return nullptr;
    // Zeroing means streams made before any setter runs are given zero mtu, windows and timing
    // values; only the stream limit gets a default.
    std::memset(static_cast<void*>(p), 0, sizeof(ikcp_proxy));
    p->conv = conv;
    p->user = user;
    p->maxstreams = IKCP_PROXY_MAX_STREAMS;
    kcp_queue_init(&p->ready);
    return p;
}

void ikcp_release_proxy(ikcp_proxy* p) {
    if (!p) return;
    ikcp_release_stream_proxy(p, 0);
    kcp_free(p);
}

void ikcp_release_stream_proxy(ikcp_proxy* p, uint32_t id) {
    if (!p) return;
    // Id 0 means every stream, so a stream keyed 0 is released only together with the rest.
    if (id == 0) {
        // Blocks are released before the map is emptied, since the walk still reads each entry's
        // link; clearing the queue leaves no stale id behind.
        forEachStream(p, [](uint32_t, ikcpcb* kcp) { ikcp_release(kcp); });
        kcp_clear_chash(&p->streams);
        p->streamnum = 0;
        kcp_queue_clear(&p->ready);
        return;
    }
    if (ikcpcb* kcp = findStream(p, id)) removeStream(p, id, kcp);
}

int ikcp_send_proxy(ikcp_proxy* p, const char* buffer, int len, uint32_t id) {
    if (!p || !buffer || len < 0) return -1;
    ikcpcb* kcp = findStream(p, id);
    // Records whether this call made the stream, so a failed block allocation removes only a
    // stream that had no prior use.
    bool created = false;
    if (!kcp) {
        kcp = createStream(p, id, "ikcp_send_proxy");
        if (!kcp) return -1;
        created = true;
    }
    IOBLOCK* blk = ioblock_new(IOBLOCK_SIZE);
    if (!blk) {
        proxyLog(p, "ikcp_send_proxy: Failed to alloc IOBLOCK for stream: %u", id);
        if (created) removeStream(p, id, kcp);
        return -1;
    }
    // Leaves IKCP_SEG_RESERVE bytes in front for the segment record and the header the stream
    // writes in place; a message longer than the room behind them is refused.
    ioblock_reset(blk, IKCP_SEG_RESERVE);
    if (ioblock_room(blk) < len) {
        ioblock_free(blk);
        return -1;
    }
    ioblock_append(blk, buffer, len);
    return ikcp_send(kcp, blk);
}

int ikcp_input_proxy(ikcp_proxy* p, const char* data, long size) {
    // Seven bytes cover the stream id at offsets 4 and 5 and the command at 6; the whole datagram
    // must fit behind one block's reserve to be copied in.
    if (!p || !data || size < 7) return -1;
    if (size > IKCP_BLOCK_ROOM) return -1;
    // Read little-endian: bytes 0x05 and 0x01 at offsets 4 and 5 give stream 261.
    const uint32_t id =
        static_cast<uint32_t>(static_cast<uint8_t>(data[4]) | (static_cast<uint8_t>(data[5]) << 8));
    ikcpcb* kcp = findStream(p, id);
    if (!kcp) {
        // An unknown id creates a stream only when the whole datagram passes the header walk, so
        // stray bytes cannot use up the stream limit.
        if (!plausibleDatagram(p, data, size, static_cast<uint16_t>(id))) return -1;
        kcp = createStream(p, id, "ikcp_input_proxy");
        if (!kcp) return -1;
    }
    // Marked before the input is parsed; if no message completes, the next id-0 receive takes the
    // stream off the queue.
    markReady(p, id, kcp);
    IOBLOCK* blk = ioblock_new(IOBLOCK_SIZE);
    if (!blk) return -1;
    ioblock_reset(blk, IKCP_SEG_RESERVE);
    if (ioblock_append(blk, data, static_cast<int32_t>(size)) < 0) {
        ioblock_free(blk);
        return -1;
    }
    // ikcp_input takes over the block holding the copied datagram.
    return ikcp_input(kcp, blk, size);
}

int ikcp_recv_proxy(ikcp_proxy* p, char* buffer, int capacity, uint32_t id) {
    if (!p || !buffer || capacity < 0) return -1;
    if (id != 0) {
        ikcpcb* kcp = findStream(p, id);
        return kcp ? recvFrom(p, id, kcp, buffer, capacity) : -1;
    }
    // Visits no more entries than were queued on entry, so an id requeued in this call is not seen
    // again and the loop ends even when every stream is empty.
    const int32_t n = kcp_queue_size(&p->ready);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t sid = 0;
        if (kcp_queue_pop(&p->ready, &sid) != 0) break;
        ikcpcb* kcp = findStream(p, sid);
        if (!kcp) continue;
        const int size = dropUntakeable(p, sid, kcp);
        if (size < 0) {
            // An empty stream leaves the queue with inqueue cleared, so markReady queues it again
            // on its next datagram.
            kcp->inqueue = 0;
            continue;
        }
        if (size > capacity) {
            // Keep its turn: a retry with a larger buffer gets this message.
            kcp_queue_unpop(&p->ready, sid);
            return IKCP_PROXY_BUFFER_TOO_SMALL;
        }
        // Requeued at the back before reading, which gives the other streams the next turns; if
        // the queue refuses it, inqueue is cleared so a later datagram can queue it again.
        if (kcp_queue_push(&p->ready, sid) != 0) kcp->inqueue = 0;
        return recvFrom(p, sid, kcp, buffer, capacity);
    }
    return -1;
}

int ikcp_peeksize_proxy(ikcp_proxy* p, uint32_t id) {
    if (!p) return -1;
    ikcpcb* kcp = findStream(p, id);
    return kcp ? ikcp_peeksize(kcp) : -1;
}

void ikcp_update_proxy(ikcp_proxy* p, uint32_t current) {
    if (!p) return;
    // Stored so that streams created later start at this time.
    p->current = current;
    forEachStream(p, [current](uint32_t, ikcpcb* kcp) { ikcp_update(kcp, current); });
}

void ikcp_flush_proxy(ikcp_proxy* p, uint32_t id) {
    if (!p) return;
    if (id == 0) {
        forEachStream(p, [](uint32_t, ikcpcb* kcp) { ikcp_flush(kcp); });
        return;
    }
    ikcp_flush(findStream(p, id));
}

void ikcp_drop_queued_proxy(ikcp_proxy* p, uint32_t id) {
    if (p) ikcp_drop_queued(findStream(p, id));
}

void ikcp_setoutput_proxy(ikcp_proxy* p, ikcp_output_fn output) {
    if (!p) return;
    p->output = output;
    // Stored for future streams and applied to every existing one; the container-wide setters
    // below follow the same pattern.
    forEachStream(p, [output](uint32_t, ikcpcb* kcp) { ikcp_setoutput(kcp, output); });
}

int ikcp_setmtu_proxy(ikcp_proxy* p, int mtu) {
    if (!p) return -1;
    p->mtu = static_cast<uint32_t>(mtu);
    forEachStream(p, [mtu](uint32_t, ikcpcb* kcp) { ikcp_setmtu(kcp, mtu); });
    return 0;
}

int ikcp_wndsize_proxy(ikcp_proxy* p, int sndwnd, int rcvwnd) {
    if (!p) return 0;
    p->sndwnd = static_cast<uint32_t>(sndwnd);
    p->rcvwnd = static_cast<uint32_t>(rcvwnd);
    forEachStream(p, [=](uint32_t, ikcpcb* kcp) { ikcp_wndsize(kcp, sndwnd, rcvwnd); });
    return 0;
}

int ikcp_nodelay_proxy(ikcp_proxy* p, int nodelay, int interval, int resend, int nocwnd) {
    if (!p) return 0;
    p->nodelay = static_cast<uint32_t>(nodelay);
    p->interval = static_cast<uint32_t>(interval);
    p->resend = static_cast<uint32_t>(resend);
    p->nocwnd = static_cast<uint32_t>(nocwnd);
    forEachStream(p, [=](uint32_t, ikcpcb* kcp) { ikcp_nodelay(kcp, nodelay, interval, resend, nocwnd); });
    return 0;
}

void ikcp_setdup_proxy(ikcp_proxy* p, uint8_t level, uint32_t id) {
    if (!p) return;
    // Any non-zero level becomes 1.
    const uint8_t on = level ? 1 : 0;
    if (id != 0) {
        // Setting one stream leaves the container default alone, so streams created later still
        // take p->dup; logging below works the same way.
        ikcp_setdup(findStream(p, id), on);
        return;
    }
    p->dup = on;
    forEachStream(p, [on](uint32_t, ikcpcb* kcp) { ikcp_setdup(kcp, on); });
}

void ikcp_setlog_proxy(ikcp_proxy* p, uint32_t id, int mask, ikcp_writelog_fn writelog) {
    if (!p) return;
    if (id != 0) {
        ikcp_setlog(findStream(p, id), mask, writelog);
        return;
    }
    p->logmask = static_cast<uint32_t>(mask);
    p->writelog = writelog;
    forEachStream(p, [=](uint32_t, ikcpcb* kcp) { ikcp_setlog(kcp, mask, writelog); });
}

void ikcp_setmaxstreams_proxy(ikcp_proxy* p, uint32_t maxstreams) {
    // Checked only when a stream is created, so lowering it removes no existing stream.
    if (p) p->maxstreams = maxstreams;
}

int ikcp_waitsnd_proxy(ikcp_proxy* p) {
    if (!p) return 0;
    int total = 0;
    forEachStream(p, [&total](uint32_t, ikcpcb* kcp) { total += ikcp_waitsnd(kcp); });
    return total;
}

int ikcp_exception_proxy(ikcp_proxy* p) {
    if (!p) return -1;
    int dead = 0;
    // Counts streams in IKCP_STATE_DEAD without removing them; only ikcp_timeout_proxy and the
    // release calls remove streams.
    forEachStream(p, [&dead](uint32_t, ikcpcb* kcp) {
        if (kcp->state == IKCP_STATE_DEAD) ++dead;
    });
    return dead;
}

int ikcp_timeout_proxy(ikcp_proxy* p, uint32_t timeout) {
    return ikcp_timeout_proxy(p, timeout, nullptr, nullptr);
}

int ikcp_timeout_proxy(ikcp_proxy* p, uint32_t timeout, ikcp_keep_fn keep, void* user) {
    if (!p) return 0;
    int removed = 0;
    kcp_chash* e = p->streams;
    while (e) {
        // Read before any removal, because removeStream deletes the current entry and releases its
        // block.
        kcp_chash* next = static_cast<kcp_chash*>(e->hh.next);
        auto* kcp = static_cast<ikcpcb*>(e->value);
        // Removed when ikcp_checkstate returns 2 for this timeout and no keep callback spares the
        // id.
        if (ikcp_checkstate(kcp, timeout) == 2 && !(keep && keep(e->key, user))) {
            ikcp_log(kcp, IKCP_LOG_INFO,
                     "KCP Proxy Timeout: conv %u, Stream %u is inactive for more than %u ms.", p->conv,
                     e->key, timeout);
            removeStream(p, e->key, kcp);
            ++removed;
        }
        e = next;
    }
    return removed;
}

void ikcp_print_proxy(ikcp_proxy* p) {
    if (!p) return;
    proxyLog(p, "KCP Proxy Info:\n");
    proxyLog(p, "Conv: %u\n", p->conv);
    proxyLog(p, "MTU: %u\n", p->mtu);
    proxyLog(p, "Dup: %u\n", static_cast<unsigned>(p->dup));
    proxyLog(p, "SndWnd: %u\n", p->sndwnd);
    proxyLog(p, "RcvWnd: %u\n", p->rcvwnd);
    proxyLog(p, "Nodelay: %u\n", p->nodelay);
    proxyLog(p, "Interval: %u\n", p->interval);
    proxyLog(p, "Nocwnd: %d\n", static_cast<int>(p->nocwnd));
    proxyLog(p, "Resend: %d\n", static_cast<int>(p->resend));
    proxyLog(p, "StreamNum: %d\n", static_cast<int>(p->streamnum));
    forEachStream(p, [](uint32_t, ikcpcb* kcp) { ikcp_print(kcp); });
}

ikcpcb* ikcp_find_stream_proxy(ikcp_proxy* p, uint32_t id) {
    // The block stays owned by the container and is released when its stream is removed or times
    // out, so the pointer must not be kept past that.
    return p ? findStream(p, id) : nullptr;
}

}  // namespace hxproxy::kcpext

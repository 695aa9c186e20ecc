/*
 * Implements the plain KCP engine. ikcp_send splits a message into fragments on the send queue;
 * ikcp_flush moves them, within the congestion window, into the send buffer and packs
 * acknowledgements, probes, control segments and data into an MTU-sized buffer for the output
 * callback. ikcp_input parses incoming datagrams, releases acknowledged segments and files data,
 * whose in-order segments move to the receive queue that ikcp_recv reads. ikcp_update drives
 * flushing from the caller's clock, and ikcp_flush does nothing before the first update. Each
 * datagram goes out dup times; a changed dup count is announced by a control push repeated on
 * every flush until the peer acknowledges it.
 */
#include "engine/kcp/ikcp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/log/nuvixLog.h"

namespace hxproxy::kcpplain {
namespace {

using namespace kcpcommon;

// A segment sent up to this many times may still be fast-retransmitted; ikcp_create stores it as
// fastlimit.
constexpr int kFastLimit = 5;
// Payload of a control push: one option made of a type byte, a length byte and one dup byte.
constexpr uint32_t kCtlPushLen = 3;

// Custom allocator set by ikcp_allocator; null selects the C library functions.
void* (*g_malloc)(std::size_t) = nullptr;
void (*g_free)(void*) = nullptr;

void* kmalloc(std::size_t size) {
    return g_malloc ? g_malloc(size) : std::malloc(size);
}
// Uses whichever free function is set at release time, not the one in force when the memory was
// allocated; null is ignored.
void kfree(void* ptr) {
    if (!ptr) return;
    if (g_free)
        g_free(ptr);
    else
        std::free(ptr);
}

// The list node is the first member of IKCPSEG, so a node pointer is also the address of its
// segment.
inline IKCPSEG* segOf(IQUEUEHEAD* node) {
    return reinterpret_cast<IKCPSEG*>(node);
}
inline const IKCPSEG* segOf(const IQUEUEHEAD* node) {
    return reinterpret_cast<const IKCPSEG*>(node);
}

// Allocates the record and its size-byte payload in one block; only the record is zeroed. Yields
// null when allocation fails.
IKCPSEG* newSegment(uint32_t size) {
    auto* seg = static_cast<IKCPSEG*>(kmalloc(sizeof(IKCPSEG) + size));
    if (seg) std::memset(static_cast<void*>(seg), 0, sizeof(IKCPSEG));
    return seg;
}

// Unlinks and frees every segment of a list, leaving the head empty.
void freeQueue(IQUEUEHEAD* head) {
    while (!listEmpty(head)) {
        IQUEUEHEAD* n = head->next;
        listDel(n);
        kfree(segOf(n));
    }
}

// Writes the 24-byte little-endian header in the order ikcp_input reads it: conv at offset 0, cmd
// at 4, frg at 5, wnd (2 bytes) at 6, then ts, sn, una and len at 8, 12, 16 and 20; cmd, frg and
// wnd are cut to their field widths.
char* encodeSeg(char* p, const IKCPSEG& seg) {
    p = put32(p, seg.conv);
    p = put8(p, static_cast<uint8_t>(seg.cmd));
    p = put8(p, static_cast<uint8_t>(seg.frg));
    p = put16(p, static_cast<uint16_t>(seg.wnd));
    p = put32(p, seg.ts);
    p = put32(p, seg.sn);
    p = put32(p, seg.una);
    return put32(p, seg.len);
}

// Keeps a duplicate count within 1..IKCP_DUP_MAX: 0 becomes 1 and 9 becomes 5.
uint8_t clampDup(uint32_t v) {
    if (v == 0) return 1;
    return static_cast<uint8_t>(v > IKCP_DUP_MAX ? IKCP_DUP_MAX : v);
}

// Hands the datagram to the output callback dup times; nothing goes out for an empty buffer or
// without a callback.
void output(ikcpcb* kcp, const char* data, int size) {
    if (canLog(kcp, IKCP_LOG_OUTPUT))
        ikcp_log(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(size));
    if (size <= 0 || !kcp->output) return;
    for (int i = 0; i < kcp->dup; ++i) kcp->output(data, size, kcp, kcp->user);
}

// Writes out whatever the flush buffer holds and rewinds it.
char* flushOut(ikcpcb* kcp, char* ptr) {
    output(kcp, kcp->buffer, static_cast<int>(ptr - kcp->buffer));
    return kcp->buffer;
}

// Flushes first when the bytes already packed plus need would pass mtu. With mtu 1400 and 1380
// bytes packed, a 24-byte header gives 1404, so the 1380 bytes go out and the header starts a new
// datagram.
char* makeRoom(ikcpcb* kcp, char* ptr, uint32_t need) {
    if (static_cast<uint32_t>(ptr - kcp->buffer) + need > kcp->mtu) return flushOut(kcp, ptr);
    return ptr;
}

// Adapters for the shared list helpers.
IKCPSEG* segAt(IQUEUEHEAD* node) {
    return segOf(node);
}
void releaseSeg(IQUEUEHEAD* node) {
    kfree(segOf(node));
}
void shrinkBuf(ikcpcb* kcp) {
    kcpcommon::shrinkBuf(kcp, segAt);
}

// Queues an (sn, ts) pair that the next flush sends as an ACK segment.
void ackPush(ikcpcb* kcp, uint32_t sn, uint32_t ts) {
    uint32_t* slot = ackSlot<2>(kcp, kmalloc, kfree);
    if (!slot) return;
    slot[0] = sn;
    slot[1] = ts;
}

// Walks the options of a duplicate-count announcement.
void parseCtlOptions(ikcpcb* kcp, const char* p, uint32_t len) {
    // Each option is a type byte, a length byte and that many value bytes; an option running past
    // the payload ends the walk. A DUP option with value 3 sets dup to 3 and asks the next flush
    // to answer with a control acknowledgement.
    while (len >= 2) {
        const uint8_t type = get8(p);
        const uint8_t olen = get8(p + 1);
        if (olen > len - 2) break;
        if (type == IKCP_OPT_DUP && olen > 0) {
            kcp->dup = clampDup(get8(p + 2));
            kcp->probe |= IKCP_ASK_CTL_ACK;
        }
        p += 2 + olen;
        len -= 2u + olen;
    }
}

}  // namespace

// Both pointers are stored as given; a null one falls back to malloc or free.
void ikcp_allocator(void* (*new_malloc)(std::size_t), void (*new_free)(void*)) {
    g_malloc = new_malloc;
    g_free = new_free;
}

// Skipped for a null block, a mask that is not enabled or a missing writer.
void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...) {
    if (!kcp || !canLog(kcp, mask)) return;
    va_list ap;
    va_start(ap, fmt);
    writeLog(kcp, kcp, fmt, ap);
    va_end(ap);
}

// Defaults give mss 1400 - 24 = 1376 and a flush buffer of (1400 + 24) * 3 = 4272 bytes; a failed
// buffer allocation frees the block and yields null. dup starts at 1, one copy per datagram.
ikcpcb* ikcp_create(uint32_t conv, void* user) {
    auto* kcp = static_cast<ikcpcb*>(kmalloc(sizeof(ikcpcb)));
    if (!kcp) return nullptr;
    std::memset(static_cast<void*>(kcp), 0, sizeof(ikcpcb));
    kcp->conv = conv;
    kcp->user = user;
    kcp->snd_wnd = kWndSnd;
    kcp->rcv_wnd = kWndRcv;
    kcp->rmt_wnd = kWndRcv;
    kcp->mtu = kMtuDef;
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kcp->buffer = static_cast<char*>(kmalloc((kcp->mtu + IKCP_OVERHEAD) * 3));
    if (!kcp->buffer) {
        kfree(kcp);
        return nullptr;
    }
    listInit(&kcp->snd_queue);
    listInit(&kcp->rcv_queue);
    listInit(&kcp->snd_buf);
    listInit(&kcp->rcv_buf);
    kcp->rx_rto = kRtoDef;
    kcp->rx_minrto = kRtoMin;
    kcp->interval = kInterval;
    kcp->ts_flush = kInterval;
    kcp->ssthresh = kThreshInit;
    kcp->fastlimit = kFastLimit;
    kcp->dead_link = kDeadLink;
    kcp->dup = 1;
    return kcp;
}

// Frees the segments of all four lists, the flush buffer, the acknowledgement list and the block;
// null does nothing.
void ikcp_release(ikcpcb* kcp) {
    if (!kcp) return;
    freeQueue(&kcp->snd_buf);
    freeQueue(&kcp->rcv_buf);
    freeQueue(&kcp->snd_queue);
    freeQueue(&kcp->rcv_queue);
    kfree(kcp->buffer);
    kfree(kcp->acklist);
    kfree(kcp);
}

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn fn) {
    setOutput(kcp, fn);
}

void ikcp_setlog(ikcpcb* kcp, int logmask, ikcp_writelog_fn fn) {
    setLog(kcp, logmask, fn);
}

int ikcp_peeksize(const ikcpcb* kcp) {
    return peekSize(kcp, [](const IQUEUEHEAD* n) { return segOf(n); });
}

// A negative len peeks: segments are copied but stay queued. A null buffer only adds up the
// length.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len) {
    if (!kcp || listEmpty(&kcp->rcv_queue)) return -1;
    const bool ispeek = len < 0;
    if (len < 0) len = -len;
    const int peeksize = ikcp_peeksize(kcp);
    // A first segment whose fragments have not all reached the queue gives -2; a message longer
    // than the buffer gives -3 and stays queued.
    if (peeksize < 0) return -2;
    if (peeksize > len) return -3;
    // Whether the receive queue was full before this read; if reading frees window, the next flush
    // sends a WINS so the peer learns the window reopened.
    const bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

    int total = 0;
    for (IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
        IKCPSEG* seg = segOf(p);
        p = p->next;
        if (buffer) {
            std::memcpy(buffer, seg->data(), seg->len);
            buffer += seg->len;
        }
        total += static_cast<int>(seg->len);
        const uint32_t fragment = seg->frg;
        if (canLog(kcp, IKCP_LOG_RECV))
            ikcp_log(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
        if (!ispeek) {
            listDel(&seg->node);
            kfree(seg);
            --kcp->nrcv_que;
        }
        // frg counts the fragments still to come, so 0 ends the message.
        if (fragment == 0) break;
    }
    // Freed queue space lets in-order segments waiting in the receive buffer move over.
    moveReady(kcp, segAt);
    if (kcp->nrcv_que < kcp->rcv_wnd && recover) kcp->probe |= IKCP_ASK_TELL;
    return total;
}

// With mss 1376, len 3000 makes three segments of 1376, 1376 and 248 bytes with frg 2, 1 and 0;
// len 0 queues one empty segment. Returns -1 for a negative len, -2 when the message needs 128 or
// more fragments or an allocation fails.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len) {
    if (!kcp || len < 0) return -1;
    const uint32_t mss = kcp->mss;
    int count =
        len <= static_cast<int>(mss) ? 1 : static_cast<int>((static_cast<uint32_t>(len) + mss - 1) / mss);
    // At most 127 fragments, so a whole message fits in a receive queue of at least 128 segments,
    // which ikcp_recv needs before it hands the message over.
    if (count >= static_cast<int>(kWndRcv)) return -2;
    if (count == 0) count = 1;
    for (int i = 0; i < count; ++i) {
        const uint32_t size = umin(static_cast<uint32_t>(len), mss);
        IKCPSEG* seg = newSegment(size);
        if (!seg) {
            // A message is queued whole or not at all: the peer could never
            // complete one whose last fragments are missing.
            for (int j = 0; j < i; ++j) {
                IQUEUEHEAD* tail = kcp->snd_queue.prev;
                listDel(tail);
                kfree(segOf(tail));
                --kcp->nsnd_que;
            }
            return -2;
        }
        if (buffer && size > 0) std::memcpy(seg->data(), buffer, size);
        seg->len = size;
        seg->frg = static_cast<uint32_t>(count - i - 1);
        listAddTail(&kcp->snd_queue, &seg->node);
        ++kcp->nsnd_que;
        if (buffer) buffer += size;
        len -= static_cast<int>(size);
    }
    return 0;
}

// A datagram may carry several segments back to back, each acted on in turn. A conversation
// mismatch gives -1, a length past the data -2 and an unknown command -3, but segments before the
// bad one have already taken effect.
int ikcp_input(ikcpcb* kcp, const char* data, long size) {
    if (!kcp) return -1;
    if (canLog(kcp, IKCP_LOG_INPUT)) ikcp_log(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
    if (!data || size < static_cast<long>(IKCP_OVERHEAD)) return -1;

    // Kept to tell afterwards whether acknowledgements moved snd_una on, which is what grows the
    // congestion window.
    const uint32_t prevUna = kcp->snd_una;
    bool haveAck = false;
    uint32_t maxack = 0;

    while (size >= static_cast<long>(IKCP_OVERHEAD)) {
        const uint32_t conv = get32(data);
        if (conv != kcp->conv) return -1;
        const uint8_t cmd = get8(data + 4);
        const uint8_t frg = get8(data + 5);
        const uint16_t wnd = get16(data + 6);
        const uint32_t ts = get32(data + 8);
        const uint32_t sn = get32(data + 12);
        const uint32_t una = get32(data + 16);
        const auto len = static_cast<int32_t>(get32(data + 20));
        data += IKCP_OVERHEAD;
        size -= IKCP_OVERHEAD;
        if (len < 0 || size < len) return -2;
        if (cmd < IKCP_CMD_PUSH || cmd > IKCP_CMD_CTL_ACK) return -3;

        // Every segment, whatever its command, carries the peer's free receive window and its una,
        // which releases all segments before it.
        kcp->rmt_wnd = wnd;
        ackUntil(kcp, una, segAt, releaseSeg);
        shrinkBuf(kcp);

        switch (cmd) {
            case IKCP_CMD_ACK:
                // A timestamp from the future gives no round-trip sample.
                if (timediff(kcp->current, ts) >= 0) updateRtt(kcp, timediff(kcp->current, ts));
                ackSegment(kcp, sn, segAt, releaseSeg);
                shrinkBuf(kcp);
                // Tracks the newest acknowledged sn in wrap-around order, used after the loop for
                // the fast-ack counts.
                if (!haveAck) {
                    haveAck = true;
                    maxack = sn;
                } else if (timediff(sn, maxack) > 0) {
                    maxack = sn;
                }
                if (canLog(kcp, IKCP_LOG_IN_ACK))
                    ikcp_log(kcp, IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld",
                             static_cast<unsigned long>(sn), static_cast<long>(timediff(kcp->current, ts)),
                             static_cast<long>(kcp->rx_rto));
                break;
            case IKCP_CMD_PUSH:
                if (canLog(kcp, IKCP_LOG_IN_DATA))
                    ikcp_log(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu",
                             static_cast<unsigned long>(sn), static_cast<unsigned long>(ts));
                // Data inside the window is acknowledged even when already delivered, so the peer
                // stops retransmitting it; only new data is stored. With rcv_nxt 100 and rcv_wnd
                // 128, sn 227 is taken, sn 228 gets no acknowledgement, and sn 90 is acknowledged
                // but dropped.
                if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
                    ackPush(kcp, sn, ts);
                    if (timediff(sn, kcp->rcv_nxt) >= 0) {
                        IKCPSEG* seg = newSegment(static_cast<uint32_t>(len));
                        // Allocation failure ends the parse with -2 after the acknowledgement was
                        // queued.
                        if (!seg) return -2;
                        seg->conv = conv;
                        seg->cmd = cmd;
                        seg->frg = frg;
                        seg->wnd = wnd;
                        seg->ts = ts;
                        seg->sn = sn;
                        seg->una = una;
                        seg->len = static_cast<uint32_t>(len);
                        if (len > 0) std::memcpy(seg->data(), data, static_cast<std::size_t>(len));
                        fileReceived(kcp, &seg->node, segAt, releaseSeg);
                    }
                }
                break;
            case IKCP_CMD_WASK:
                // The next flush answers a window query with a WINS segment.
                kcp->probe |= IKCP_ASK_TELL;
                if (canLog(kcp, IKCP_LOG_IN_PROBE)) ikcp_log(kcp, IKCP_LOG_IN_PROBE, "input probe");
                break;
            // rmt_wnd was already taken from the header; nothing else to do.
            case IKCP_CMD_WINS:
                if (canLog(kcp, IKCP_LOG_IN_WINS))
                    ikcp_log(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(wnd));
                break;
            case IKCP_CMD_CTL_PUSH:
                if (canLog(kcp, IKCP_LOG_IN_DATA))
                    ikcp_log(kcp, IKCP_LOG_IN_DATA, "input cmd ctl push: sn=%lu ts=%lu",
                             static_cast<unsigned long>(sn), static_cast<unsigned long>(ts));
                parseCtlOptions(kcp, data, static_cast<uint32_t>(len));
                break;
            case IKCP_CMD_CTL_ACK:
                if (canLog(kcp, IKCP_LOG_IN_DATA))
                    ikcp_log(kcp, IKCP_LOG_IN_DATA, "input cmd ctl ack: sn=%lu ts=%lu",
                             static_cast<unsigned long>(sn), static_cast<unsigned long>(ts));
                // The peer adopted the announced dup count, so control pushes stop.
                kcp->probe &= ~(IKCP_ASK_CTL_PUSH | IKCP_ASK_CTL_ACK);
                break;
            default:
                return -3;
        }
        data += len;
        size -= len;
    }

    // Each segment in flight older than the newest acknowledged one gains one fast-ack count.
    if (haveAck) parseFastack(kcp, maxack, [](IQUEUEHEAD* n) { return segOf(n); });

    growCwnd(kcp, prevUna);
    return 0;
}

void ikcp_flush(ikcpcb* kcp) {
    // Does nothing until ikcp_update has run once, which sets updated and the clock current.
    if (!kcp || !kcp->updated) return;
    const uint32_t current = kcp->current;
    char* ptr = kcp->buffer;

    // One header record reused for the acknowledgement, probe and control segments; its len stays
    // 0 except for the control push.
    IKCPSEG seg{};
    seg.conv = kcp->conv;
    seg.cmd = IKCP_CMD_ACK;
    seg.wnd = wndUnused(kcp);
    seg.una = kcp->rcv_nxt;

    // Acknowledgements queued by ikcp_input, each echoing the peer's ts for its round-trip
    // measure.
    for (uint32_t i = 0; i < kcp->ackcount; ++i) {
        ptr = makeRoom(kcp, ptr, IKCP_OVERHEAD);
        seg.sn = kcp->acklist[i * 2];
        seg.ts = kcp->acklist[i * 2 + 1];
        ptr = encodeSeg(ptr, seg);
    }
    kcp->ackcount = 0;

    probeWindow(kcp, current);

    // Window query, set by probeWindow while the peer's window is shut and the probe timer has
    // fired.
    if (kcp->probe & IKCP_ASK_SEND) {
        seg.cmd = IKCP_CMD_WASK;
        ptr = makeRoom(kcp, ptr, IKCP_OVERHEAD);
        ptr = encodeSeg(ptr, seg);
    }
    if (kcp->probe & IKCP_ASK_TELL) {
        seg.cmd = IKCP_CMD_WINS;
        ptr = makeRoom(kcp, ptr, IKCP_OVERHEAD);
        ptr = encodeSeg(ptr, seg);
    }
    // A control acknowledgement takes precedence: the buffer is flushed right after it and probe
    // becomes 0, which also drops a pending control push.
    if (kcp->probe & IKCP_ASK_CTL_ACK) {
        seg.cmd = IKCP_CMD_CTL_ACK;
        seg.len = 0;
        ptr = makeRoom(kcp, ptr, IKCP_OVERHEAD);
        ptr = encodeSeg(ptr, seg);
        ptr = flushOut(kcp, ptr);
        kcp->probe = 0;
    } else if (kcp->probe & IKCP_ASK_CTL_PUSH) {
        seg.cmd = IKCP_CMD_CTL_PUSH;
        seg.len = kCtlPushLen;
        ptr = makeRoom(kcp, ptr, IKCP_OVERHEAD + kCtlPushLen);
        ptr = encodeSeg(ptr, seg);
        ptr = put8(ptr, IKCP_OPT_DUP);
        ptr = put8(ptr, 1);
        ptr = put8(ptr, kcp->dup);
        ptr = flushOut(kcp, ptr);
        kcp->probe = IKCP_ASK_CTL_PUSH;
    } else {
        kcp->probe = 0;
    }
    seg.len = 0;

    // The smaller of snd_wnd and the peer's window, and of cwnd unless nocwnd is set. With snd_wnd
    // 32, rmt_wnd 128 and cwnd 4 it is 4, so with snd_una 10 only segments up to sn 13 enter
    // flight.
    uint32_t cwnd = umin(kcp->snd_wnd, kcp->rmt_wnd);
    if (kcp->nocwnd == 0) cwnd = umin(kcp->cwnd, cwnd);

    while (timediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !listEmpty(&kcp->snd_queue)) {
        IQUEUEHEAD* node = kcp->snd_queue.next;
        // A node whose links listDel cleared is in no list; moving stops rather than follow null
        // links.
        if (!node->prev) {
            HXLOG_ERROR("newseg->node.prev is NULL");
            break;
        }
        if (!node->next) {
            HXLOG_ERROR("newseg->node.next is NULL");
            break;
        }
        IKCPSEG* newseg = segOf(node);
        listDel(node);
        listAddTail(&kcp->snd_buf, node);
        --kcp->nsnd_que;
        ++kcp->nsnd_buf;
        newseg->conv = kcp->conv;
        newseg->cmd = IKCP_CMD_PUSH;
        newseg->wnd = seg.wnd;
        newseg->ts = current;
        // Sequence numbers are given here, on entering the send buffer, not in ikcp_send.
        newseg->sn = kcp->snd_nxt++;
        newseg->una = kcp->rcv_nxt;
        newseg->resendts = current;
        newseg->rto = static_cast<uint32_t>(kcp->rx_rto);
        newseg->fastack = 0;
        newseg->xmit = 0;
    }

    // fastresend 0 means a threshold of 0xFFFFFFFF fast-ack counts.
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
    // Without nodelay the first send waits an extra eighth of rx_rto: rx_rto 200 gives a first
    // timeout at current + 225.
    const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 3) : 0;
    bool change = false;
    bool lost = false;

    for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG* s = segOf(p);
        bool needsend = false;
        if (s->xmit == 0) {
            needsend = true;
            ++s->xmit;
            s->rto = static_cast<uint32_t>(kcp->rx_rto);
            s->resendts = current + s->rto + rtomin;
        } else if (timediff(current, s->resendts) >= 0) {
            needsend = true;
            ++s->xmit;
            ++kcp->xmit;
            if (kcp->nodelay == 0) {
                s->rto += umax(s->rto, static_cast<uint32_t>(kcp->rx_rto));
            } else {
                const uint32_t step = kcp->nodelay < 2 ? s->rto : static_cast<uint32_t>(kcp->rx_rto);
                s->rto += step / 2;
            }
            s->resendts = current + s->rto;
            lost = true;
        } else if (s->fastack >= resent) {
            if (static_cast<int>(s->xmit) <= kcp->fastlimit || kcp->fastlimit <= 0) {
                needsend = true;
                ++s->xmit;
                s->fastack = 0;
                s->resendts = current + s->rto;
                change = true;
            }
        }
        if (!needsend) continue;
        s->ts = current;
        s->wnd = seg.wnd;
        s->una = kcp->rcv_nxt;
        // After makeRoom the segment either fits within mtu or starts a fresh datagram in a buffer
        // three times mtu + 24 long.
        ptr = makeRoom(kcp, ptr, IKCP_OVERHEAD + s->len);
        ptr = encodeSeg(ptr, *s);
        if (s->len > 0) {
            std::memcpy(ptr, s->data(), s->len);
            ptr += s->len;
        }
        // A segment sent dead_link times (20 by default) marks the link dead through state;
        // sending carries on.
        if (s->xmit >= kcp->dead_link) kcp->state = 0xFFFFFFFFu;
    }
    // Sends what remains packed; an empty buffer sends nothing.
    flushOut(kcp, ptr);

    shrinkCwnd(kcp, change, lost, cwnd, resent);
}

void ikcp_update(ikcpcb* kcp, uint32_t current) {
    // Flushes only when flushDue finds the interval set by ikcp_interval or ikcp_nodelay has
    // passed.
    if (kcp && flushDue(kcp, current)) ikcp_flush(kcp);
}

uint32_t ikcp_check(const ikcpcb* kcp, uint32_t current) {
    return nextCheck(kcp, current, [](const IQUEUEHEAD* n) { return segOf(n)->resendts; });
}

// Rejects sizes below 50 bytes. The new buffer is allocated before the old one is freed, so on
// failure (-2) the old mtu stays. mtu 512 gives mss 488 and a 1608-byte buffer.
int ikcp_setmtu(ikcpcb* kcp, int mtu) {
    if (!kcp || mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) return -1;
    auto* buffer = static_cast<char*>(kmalloc((static_cast<std::size_t>(mtu) + IKCP_OVERHEAD) * 3));
    if (!buffer) return -2;
    kcp->mtu = static_cast<uint32_t>(mtu);
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kfree(kcp->buffer);
    kcp->buffer = buffer;
    return 0;
}

int ikcp_interval(ikcpcb* kcp, int interval) {
    return setInterval(kcp, interval);
}

int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
    // This engine lets the flush interval go down to 3 ms.
    return setNodelay(kcp, nodelay, interval, resend, nc, 3);
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
    return setWndsize(kcp, sndwnd, rcvwnd);
}

int ikcp_waitsnd(const ikcpcb* kcp) {
    return waitSnd(kcp);
}

// count is taken modulo 256 and clamped: 0 and 256 become 1, 300 (44) becomes 5. Only a change
// sets IKCP_ASK_CTL_PUSH, so the next flush announces the new count to the peer, which adopts it.
void ikcp_setdup(ikcpcb* kcp, int count) {
    if (!kcp) return;
    const uint8_t c = clampDup(static_cast<uint8_t>(count & 0xFF));
    if (c != kcp->dup) {
        kcp->dup = c;
        kcp->probe |= IKCP_ASK_CTL_PUSH;
    }
}

uint32_t ikcp_getconv(const void* datagram) {
    return getConv(datagram);
}

}  // namespace hxproxy::kcpplain

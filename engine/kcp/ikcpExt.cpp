/*
 * Implements a retransmitting, ordered datagram transport over I/O blocks. ikcp_send queues caller
 * blocks. ikcp_flush moves them into the send buffer within the window and emits them, together
 * with pending acknowledgements and control probes, through the output callback. ikcp_input splits
 * an incoming datagram into segments: it applies acknowledgements and windows and hands data on
 * for ikcp_recv to drain. Each segment's record is kept in the reserved bytes in front of its
 * block's payload, so a block moves between the four lists without copying. ikcp_update drives the
 * clock and periodically retunes fast resend, timer growth and duplicate sending from counters
 * gathered as segments are acknowledged.
 */
#include "engine/kcp/ikcpExt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace hxproxy::kcpext {
namespace {

using namespace kcpcommon;

// Starting fast-resend cap on a segment's transmissions; ikcp_adjust_fast later moves it, raising
// only while it is at most 7 and lowering only while it is at least 5, so adjustments keep it
// between 4 and 8.
constexpr int32_t kFastLimit = 8;
// Upper bound on the flush window when nocwnd is set, replacing the congestion window.
constexpr uint32_t kNocwndCap = 128;
// Minimum gap, in units of the update clock, between two ikcp_adapt runs.
constexpr uint32_t kAdjustPeriod = 1001;
// When the acknowledged-packet counter reaches this, it and its loss and delay counters are halved
// together, so the ratios keep their value but old history weighs less.
constexpr uint32_t kPacketsHalveAt = 1001;

// --- intrusive circular lists over the blocks' own links -------------------

void listFree(IOBLOCK* head) {
    // Pops from the front until the list points back at its head, freeing each block; the segment
    // record inside each block goes with it.
    while (!listEmpty(head)) {
        IOBLOCK* b = head->next;
        listDel(b);
        ioblock_free(b);
    }
}

// The segment record sits at the block's head, in front of the payload, so every block handled
// here must have at least IKCP_SEG_RESERVE bytes before its data.
inline IKCPSEG* segOf(IOBLOCK* blk) {
    return reinterpret_cast<IKCPSEG*>(ioblock_head(blk));
}

// --- wire codec -------------------------------------------------------------

// Header written from a segment record; `count` fills the length word's top byte.
void encodeHeader(char* p, const IKCPSEG& s, uint32_t count) {
    // The fields written here span 26 bytes at fixed offsets.
    put32(p, s.conv);
    put16(p + 4, s.sid);
    put8(p + 6, static_cast<uint8_t>(s.cmd));
    put8(p + 7, static_cast<uint8_t>(s.frg));
    put16(p + 8, static_cast<uint16_t>(s.wnd));
    put32(p + 10, s.ts);
    put32(p + 14, s.sn);
    put32(p + 18, s.una);
    // The length keeps its low 24 bits and the count its low 8; for example, len 0x123 with count
    // 2 gives the word 0x02000123.
    put32(p + 22, (s.len & 0x00FFFFFFu) | ((count & 0xFFu) << 24));
}

// Unpacked form of one wire header; count is the top byte of the length word, carrying the
// sender's transmission count for data or the echoed count for acknowledgements.
struct Header {
    uint32_t conv;
    uint16_t sid;
    uint8_t cmd;
    uint8_t frg;
    uint16_t wnd;
    uint32_t ts, sn, una, len, count;
};

Header decodeHeader(const char* p) {
    Header h{};
    h.conv = get32(p);
    h.sid = get16(p + 4);
    h.cmd = get8(p + 6);
    h.frg = get8(p + 7);
    h.wnd = get16(p + 8);
    h.ts = get32(p + 10);
    h.sn = get32(p + 14);
    h.una = get32(p + 18);
    // Splits the combined word back into len and count, mirroring the packing in encodeHeader.
    const uint32_t word = get32(p + 22);
    h.len = word & 0x00FFFFFFu;
    h.count = word >> 24;
    return h;
}

// --- output -----------------------------------------------------------------

void ikcp_output(ikcpcb* kcp, IOBLOCK* blk, bool isData) {
    // Empty blocks are logged but never handed to the callback.
    const int32_t n = ioblock_len(blk);
    if (canLog(kcp, IKCP_LOG_OUTPUT)) ikcp_log(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(n));
    if (n <= 0) return;
    if (kcp->output) {
        // Extra copies are sent before the normal one. dup 2 adds one copy of each data datagram
        // and dup 3 adds two. dup 1 adds one copy of any datagram, but only while rx_rttval is at
        // least 11. For example, dup 3 with data gives three calls, and dup 1 with rx_rttval 12 on
        // an ack datagram gives two.
        const bool extra = (isData && kcp->dup >= 2) || (kcp->dup == 1 && kcp->rx_rttval >= 11);
        if (extra) kcp->output(ioblock_data(blk), n, kcp->conv, kcp->user);
        if (extra && kcp->dup >= 3) kcp->output(ioblock_data(blk), n, kcp->conv, kcp->user);
        kcp->output(ioblock_data(blk), n, kcp->conv, kcp->user);
    }
    // The shared flush block and blocks still waiting in snd_buf have autofree cleared, so only
    // one-shot blocks are released here.
    if (blk->autofree) ioblock_free(blk);
}

void flushBlock(ikcpcb* kcp, bool isData) {
    // Sends whatever the shared flush block holds and then empties it with no reserve, ready for
    // the next batch of headers.
    ikcp_output(kcp, kcp->buffer, isData);
    ioblock_reset(kcp->buffer, 0);
}

// Packs a payload-less segment into the flush block, emptying it first when full.
void packControl(ikcpcb* kcp, const IKCPSEG& seg, uint32_t count) {
    // Uses the same mtu test as the ack loop in ikcp_flush: a full header must fit beside what is
    // already packed.
    if (static_cast<uint32_t>(ioblock_len(kcp->buffer)) + IKCP_OVERHEAD > kcp->mtu) flushBlock(kcp, false);
    encodeHeader(ioblock_tail(kcp->buffer), seg, count);
    ioblock_commit(kcp->buffer, static_cast<int32_t>(IKCP_OVERHEAD));
}

// --- acknowledgement bookkeeping ------------------------------------------------

void countAcked(ikcpcb* kcp, const IKCPSEG* seg, bool byAck, uint32_t echoed) {
    // Only segments that were fast-resent feed fastnum. The first sample replaces a near-zero
    // average; later samples are blended with weight one quarter, so an average of 2 and a sample
    // of 6 give 3.
    if (seg->fastcount != 0) {
        const float fc = static_cast<float>(seg->fastcount);
        kcp->fastnum = kcp->fastnum < 0.01f ? fc : (3.0f * kcp->fastnum + fc) / 4.0f;
    }
    // Every acknowledged segment counts, whether it was cleared by its own ack or by una.
    ++kcp->packets;
    // Only acks that name the segment classify it. An echoed count of 2 or more means the copy
    // that reached the peer was a later transmission, so the segment counts as lost. Otherwise a
    // segment sent at least twice counts as delayed.
    if (byAck) {
        if (echoed >= 2)
            ++kcp->lostnum;
        else if (seg->xmit >= 2)
            ++kcp->delaynum;
    }
    // For example, packets 1001, delaynum 40 and lostnum 12 become 500, 20 and 6.
    if (kcp->packets >= kPacketsHalveAt) {
        kcp->packets /= 2;
        kcp->delaynum /= 2;
        kcp->lostnum /= 2;
    }
}

void shrinkBuf(ikcpcb* kcp) {
    kcpcommon::shrinkBuf(kcp, segOf);
}

// Statistics are taken before the block is freed, because the record lives inside the block.
void parseAck(ikcpcb* kcp, uint32_t sn, uint32_t echoed) {
    ackSegment(kcp, sn, segOf, [kcp, echoed](IOBLOCK* p) {
        countAcked(kcp, segOf(p), true, echoed);
        ioblock_free(p);
    });
}

// Segments released by the cumulative una are counted without loss or delay classification.
void parseUna(ikcpcb* kcp, uint32_t una) {
    ackUntil(kcp, una, segOf, [kcp](IOBLOCK* p) {
        countAcked(kcp, segOf(p), false, 0);
        ioblock_free(p);
    });
}

void ackPush(ikcpcb* kcp, uint32_t sn, uint32_t ts, uint32_t count) {
    // Each ack list entry is three words (sn, ts, count), read back three at a time by ikcp_flush;
    // if no slot can be had, the ack is silently skipped.
    uint32_t* e = ackSlot<3>(kcp, kcp_malloc, kcp_free);
    if (!e) return;
    e[0] = sn;
    e[1] = ts;
    e[2] = count;
}

void parseData(ikcpcb* kcp, IOBLOCK* blk) {
    fileReceived(kcp, blk, segOf, ioblock_free);
}

// Builds a receive-side record from a decoded header; sid comes from the connection rather than
// the wire.
void fillRecord(IKCPSEG* seg, const Header& h, uint16_t sid, char* data) {
    seg->conv = h.conv;
    seg->cmd = h.cmd;
    seg->frg = h.frg;
    seg->wnd = h.wnd;
    seg->ts = h.ts;
    seg->sn = h.sn;
    seg->una = h.una;
    seg->len = h.len;
    // Send-side timers start at zero for received data.
    seg->resendts = seg->rto = seg->fastack = seg->fastcount = 0;
    // Keeps the sender's transmission count so it can be echoed back in the acknowledgement.
    seg->xmit = h.count;
    seg->sid = sid;
    seg->data = data;
}

uint32_t scaled(const ikcpcb* kcp, uint32_t x) {
    // Scales a timeout by growthrate, with a floor of 2: rto 200 at 0.3 gives 60, while rto 5 at
    // 0.4 gives 2.
    const auto v = static_cast<uint32_t>(static_cast<float>(x) * kcp->growthrate);
    return v < 3 ? 2 : v;
}

}  // namespace

// --- life cycle -----------------------------------------------------------------

ikcpcb* ikcp_create(uint32_t conv, void* user) {
    // The block is zeroed before any field is set, so all counters, timestamps, dup and probe
    // start at zero.
    auto* kcp = static_cast<ikcpcb*>(kcp_malloc(sizeof(ikcpcb)));
    if (!kcp) return nullptr;
    std::memset(static_cast<void*>(kcp), 0, sizeof(ikcpcb));
    kcp->buffer = ioblock_new(IOBLOCK_SIZE);
    if (!kcp->buffer) {
        kcp_free(kcp);
        return nullptr;
    }
    // The flush block is reused for every datagram, so ikcp_output must not free it.
    kcp->buffer->autofree = 0;
    kcp->conv = conv;
    kcp->user = user;
    kcp->mtu = kMtuDef;
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kcp->ssthresh = kThreshInit;
    kcp->rx_rto = kRtoDef;
    kcp->rx_minrto = kRtoMin;
    kcp->snd_wnd = kWndSnd;
    kcp->rcv_wnd = kWndRcv;
    kcp->rmt_wnd = kWndRcv;
    kcp->interval = kInterval;
    kcp->ts_flush = kInterval;
    kcp->dead_link = kDeadLink;
    kcp->fastlimit = kFastLimit;
    kcp->growthrate = 1.0f;
    listInit(&kcp->snd_queue);
    listInit(&kcp->rcv_queue);
    listInit(&kcp->snd_buf);
    listInit(&kcp->rcv_buf);
    return kcp;
}

void ikcp_release(ikcpcb* kcp) {
    if (!kcp) return;
    // The reserved flush block and the ack list are released after all list blocks, then the
    // control block itself.
    listFree(&kcp->snd_buf);
    listFree(&kcp->rcv_buf);
    listFree(&kcp->snd_queue);
    listFree(&kcp->rcv_queue);
    ioblock_free(kcp->buffer);
    kcp_free(kcp->acklist);
    kcp_free(kcp);
}

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output) {
    setOutput(kcp, output);
}

void ikcp_setlog(ikcpcb* kcp, int logmask, ikcp_writelog_fn writelog) {
    setLog(kcp, logmask, writelog);
}

void ikcp_setsid(ikcpcb* kcp, uint16_t sid) {
    if (kcp) kcp->sid = sid;
}

void ikcp_setdup(ikcpcb* kcp, uint8_t level) {
    // A level of 0 is ignored, so this call cannot turn duplication off once it is on.
    if (!kcp || level == 0) return;
    kcp->dup = level;
    // Asks the peer, through a CTL_PUSH repeated by ikcp_flush, to start sending duplicates too;
    // the bit clears when a CTL_ACK arrives.
    kcp->probe |= IKCP_ASK_CTL_PUSH;
}

void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...) {
    if (!kcp || !canLog(kcp, mask)) return;
    va_list ap;
    va_start(ap, fmt);
    writeLog(kcp, kcp->sid, fmt, ap);
    va_end(ap);
}

// --- send / receive ----------------------------------------------------------------

int ikcp_send(ikcpcb* kcp, IOBLOCK* blk) {
    // The block is owned by this call from entry: it is freed on every failure path and queued on
    // success.
    if (!kcp || !blk) {
        ioblock_free(blk);
        return -1;
    }
    const int32_t len = ioblock_len(blk);
    // The record and header room live in front of the payload.
    if (len < 0 || static_cast<uint32_t>(len) > kcp->mss ||
        ioblock_data(blk) - ioblock_head(blk) < IKCP_SEG_RESERVE) {
        ioblock_free(blk);
        return -1;
    }
    // Activity is recorded before the window test, so a rejected send with -2 still counts as
    // activity for ikcp_checkstate.
    kcp->ts_active = kcp->current;
    // Returns -2 when the send queue already holds snd_wnd blocks; the caller may retry after a
    // flush drains it.
    if (kcp->nsnd_que >= kcp->snd_wnd) {
        ioblock_free(blk);
        return -2;
    }
    // The record is zeroed here; conv, sn, timers and the other send fields are filled in when
    // ikcp_flush moves the block into snd_buf.
    IKCPSEG* seg = segOf(blk);
    std::memset(static_cast<void*>(seg), 0, sizeof(IKCPSEG));
    seg->data = ioblock_data(blk);
    seg->len = static_cast<uint32_t>(len);
    // Each block is one whole message no larger than mss, so outgoing segments are never
    // fragmented.
    seg->frg = 0;
    seg->sid = kcp->sid;
    listAddTail(&kcp->snd_queue, blk);
    ++kcp->nsnd_que;
    return 0;
}

int ikcp_peeksize(const ikcpcb* kcp) {
    return peekSize(kcp, segOf);
}

int ikcp_peekroom(const ikcpcb* kcp) {
    // Returns -1 when nothing is queued; otherwise returns the bytes left between the first
    // block's data and its end.
    if (!kcp || listEmpty(&kcp->rcv_queue)) return -1;
    IOBLOCK* first = kcp->rcv_queue.next;
    // For example, with 100 bytes of room, a 100-byte fragment is not appended, but a 99-byte one
    // is.
    const int room = static_cast<int>(ioblock_end(first) - ioblock_data(first));
    // A fragment is appended only while the block has more room than it.
    return segOf(first)->frg == 0 ? room : room - 1;
}

IOBLOCK* ikcp_recv(ikcpcb* kcp) {
    if (!kcp || listEmpty(&kcp->rcv_queue) || ikcp_peeksize(kcp) < 0) return nullptr;
    // Records whether the receive queue was at or above the window before this read; the peer may
    // then have stopped sending, so its window must be announced again.
    const bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

    IOBLOCK* msg = kcp->rcv_queue.next;
    listDel(msg);
    --kcp->nrcv_que;
    IKCPSEG* first = segOf(msg);
    if (canLog(kcp, IKCP_LOG_RECV))
        ikcp_log(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(first->sn));
    uint32_t frg = first->frg;
    // Fragments never come from this engine; a peer's fragments are joined
    // as far as the first block has room.
    while (frg != 0 && !listEmpty(&kcp->rcv_queue)) {
        IOBLOCK* p = kcp->rcv_queue.next;
        IKCPSEG* seg = segOf(p);
        listDel(p);
        --kcp->nrcv_que;
        if (canLog(kcp, IKCP_LOG_RECV))
            ikcp_log(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
        if (ioblock_room(msg) > static_cast<int32_t>(seg->len))
            ioblock_append(msg, seg->data, static_cast<int32_t>(seg->len));
        frg = seg->frg;
        ioblock_free(p);
    }
    // The returned block is detached from every list and now belongs to the caller.
    msg->next = msg->prev = nullptr;

    moveReady(kcp, segOf);
    // The window is announced with a WINS segment on the next flush only when this read takes the
    // queue from full to below the window.
    if (recover && kcp->nrcv_que < kcp->rcv_wnd) kcp->probe |= IKCP_ASK_TELL;
    return msg;
}

int ikcp_input(ikcpcb* kcp, IOBLOCK* blk, long size) {
    if (kcp && canLog(kcp, IKCP_LOG_INPUT))
        ikcp_log(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
    if (!kcp || !blk) {
        ioblock_free(blk);
        return -1;
    }
    // Returns -1 when the datagram is shorter than one header or longer than the block holds; like
    // ikcp_send, this call owns the block on every path.
    if (size < static_cast<long>(IKCP_OVERHEAD) || size > ioblock_len(blk)) {
        ioblock_free(blk);
        return -1;
    }
    // Bytes behind the datagram are not part of it.
    blk->wr = blk->rd + size;
    blk->len = static_cast<int32_t>(size);

    kcp->ts_active = kcp->current;
    // Kept so that growCwnd can tell how far this datagram advanced snd_una.
    const uint32_t prevUna = kcp->snd_una;
    bool haveFast = false;
    uint32_t maxack = 0;
    bool ackedFirstPush = false;
    int decodeNum = 0;

    // Walks the segments packed in the datagram one after another: a header, then h.len payload
    // bytes.
    while (ioblock_len(blk) >= static_cast<int32_t>(IKCP_OVERHEAD)) {
        const Header h = decodeHeader(ioblock_data(blk));
        // The header is consumed before the payload is examined, so data now points at this
        // segment's payload.
        ioblock_consume(blk, static_cast<int32_t>(IKCP_OVERHEAD));
        ++decodeNum;

        if (h.conv != kcp->conv) {
            ikcp_log(kcp, IKCP_LOG_INFO, "conv:%lu != kcp.conv:%lu, decode_num=%d\n",
                     static_cast<unsigned long>(h.conv), static_cast<unsigned long>(kcp->conv), decodeNum);
            ioblock_free(blk);
            return -1;
        }
        // A connection whose sid is still zero adopts the first nonzero sid it sees; after that,
        // any other sid rejects the rest of the datagram.
        if (kcp->sid == 0 && h.sid != 0) {
            kcp->sid = h.sid;
        } else if (h.sid != kcp->sid) {
            ikcp_log(kcp, IKCP_LOG_INFO, "stream not match. conv:%lu sid:%u stream=%u, decode_num=%d\n",
                     static_cast<unsigned long>(h.conv), kcp->sid, h.sid, decodeNum);
            ioblock_free(blk);
            return -1;
        }
        const int32_t remaining = ioblock_len(blk);
        // On this and every later error, segments earlier in the same datagram have already been
        // applied.
        if (h.len > static_cast<uint32_t>(remaining)) {
            ioblock_free(blk);
            return -2;
        }
        // Accepts only commands from PUSH through CTL_ACK, which relies on the command constants
        // forming one contiguous range.
        if (h.cmd < IKCP_CMD_PUSH || h.cmd > IKCP_CMD_CTL_ACK) {
            ioblock_free(blk);
            return -3;
        }

        // Every segment, whatever its command, refreshes the peer's advertised window.
        kcp->rmt_wnd = h.wnd;
        // The specific ack is applied before the cumulative una, so the echoed count is recorded
        // while the segment is still in snd_buf.
        if (h.cmd == IKCP_CMD_ACK) parseAck(kcp, h.sn, h.count);
        parseUna(kcp, h.una);
        shrinkBuf(kcp);

        switch (h.cmd) {
            case IKCP_CMD_ACK: {
                // An echoed timestamp later than the local clock gives a negative difference and
                // is not used for RTT.
                if (timediff(kcp->current, h.ts) >= 0) updateRtt(kcp, timediff(kcp->current, h.ts));
                shrinkBuf(kcp);
                // Only acks echoing a count of 0 or 1 take part in fast-resend detection. The
                // highest such sn is kept using wrap-aware comparison, and parseFastack applies it
                // once after the loop.
                if (h.count <= 1) {
                    if (!haveFast) {
                        haveFast = true;
                        maxack = h.sn;
                    } else if (timediff(h.sn, maxack) > 0) {
                        maxack = h.sn;
                    }
                }
                if (canLog(kcp, IKCP_LOG_IN_ACK))
                    ikcp_log(kcp, IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld",
                             static_cast<unsigned long>(h.sn),
                             static_cast<long>(timediff(kcp->current, h.ts)), static_cast<long>(kcp->rx_rto));
                break;
            }
            case IKCP_CMD_PUSH: {
                if (canLog(kcp, IKCP_LOG_IN_DATA))
                    ikcp_log(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu",
                             static_cast<unsigned long>(h.sn), static_cast<unsigned long>(h.ts));
                // Accepts sn only below rcv_nxt + rcv_wnd: with rcv_nxt 100 and rcv_wnd 32, sn 131
                // is taken, while sn 132 is dropped without an acknowledgement.
                if (timediff(h.sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
                    // One acknowledgement per datagram: the rest ride on `una`.
                    if (!ackedFirstPush) {
                        ackPush(kcp, h.sn, h.ts, h.count);
                        ackedFirstPush = true;
                    }
                    // Segments below rcv_nxt were already delivered; they are acknowledged above
                    // but not stored again.
                    if (timediff(h.sn, kcp->rcv_nxt) >= 0) {
                        // This is true only for the final segment of the datagram, whose payload
                        // runs to the block's end.
                        const bool last = static_cast<uint32_t>(remaining) == h.len;
                        // The datagram's block is reused only when the record fits in
                        // front of the payload without touching it.
                        if (last && ioblock_data(blk) - ioblock_head(blk) >= IKCP_SEG_RESERVE) {
                            fillRecord(segOf(blk), h, kcp->sid, ioblock_data(blk));
                            // The datagram's block now becomes a receive segment, so its list
                            // links are cleared before it is filed.
                            blk->next = blk->prev = nullptr;
                            parseData(kcp, blk);
                            // Clearing blk tells the loop below that ownership has passed and
                            // stops the walk.
                            blk = nullptr;
                            break;
                        }
                        // Otherwise the payload is copied into a fresh block with the record's
                        // reserve in front of it.
                        IOBLOCK* seg = ioblock_new(IOBLOCK_SIZE);
                        if (!seg) {
                            ikcp_log(kcp, IKCP_LOG_INFO, "ikcp_input: Failed to alloc IOBLOCK for data");
                            ioblock_free(blk);
                            return -2;
                        }
                        ioblock_reset(seg, IKCP_SEG_RESERVE);
                        if (ioblock_append(seg, ioblock_data(blk), static_cast<int32_t>(h.len)) < 0) {
                            ioblock_free(seg);
                            ioblock_free(blk);
                            return -2;
                        }
                        fillRecord(segOf(seg), h, kcp->sid, ioblock_data(seg));
                        parseData(kcp, seg);
                    }
                }
                break;
            }
            case IKCP_CMD_WASK:
                kcp->probe |= IKCP_ASK_TELL;
                if (canLog(kcp, IKCP_LOG_IN_PROBE)) ikcp_log(kcp, IKCP_LOG_IN_PROBE, "input probe");
                break;
            case IKCP_CMD_WINS:
                if (canLog(kcp, IKCP_LOG_IN_WINS))
                    ikcp_log(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(h.wnd));
                break;
            case IKCP_CMD_CTL_PUSH:
                if (canLog(kcp, IKCP_LOG_IN_DATA))
                    ikcp_log(kcp, IKCP_LOG_IN_DATA, "input cmd ctl push: sn=%lu ts=%lu",
                             static_cast<unsigned long>(h.sn), static_cast<unsigned long>(h.ts));
                kcp->dup = 1;
                kcp->probe |= IKCP_ASK_CTL_ACK;
                break;
            case IKCP_CMD_CTL_ACK:
                if (canLog(kcp, IKCP_LOG_IN_DATA))
                    ikcp_log(kcp, IKCP_LOG_IN_DATA, "input cmd ctl ack: sn=%lu ts=%lu",
                             static_cast<unsigned long>(h.sn), static_cast<unsigned long>(h.ts));
                kcp->probe &= ~(IKCP_ASK_CTL_PUSH | IKCP_ASK_CTL_ACK);
                break;
            default:
                break;
        }
        // The datagram block was handed to parseData, so the walk ends.
        if (!blk) break;
        ioblock_consume(blk, static_cast<int32_t>(h.len));
        if (ioblock_len(blk) == 0) {
            ioblock_free(blk);
            blk = nullptr;
            break;
        }
    }
    if (blk) ioblock_free(blk);

    // Fast-ack counting uses the single highest sn seen in this datagram, not every ack.
    if (haveFast) parseFastack(kcp, maxack, segOf);

    // Called after every segment has been applied, with the una from before the datagram.
    growCwnd(kcp, prevUna);
    return 0;
}

// --- flush ----------------------------------------------------------------------

void ikcp_flush(ikcpcb* kcp) {
    // Does nothing until updated is set.
    if (!kcp || !kcp->updated) return;
    const uint32_t current = kcp->current;

    IKCPSEG seg{};
    seg.conv = kcp->conv;
    seg.cmd = IKCP_CMD_ACK;
    // This template record carries the fields shared by all acks and control segments; only cmd,
    // sn and ts change below.
    seg.wnd = wndUnused(kcp);
    seg.una = kcp->rcv_nxt;
    seg.sid = kcp->sid;
    uint32_t count = 0;

    // Ack headers are packed back to back, and the block is flushed whenever one more header would
    // exceed mtu.
    for (uint32_t i = 0; i < kcp->ackcount; ++i) {
        if (static_cast<uint32_t>(ioblock_len(kcp->buffer)) + IKCP_OVERHEAD > kcp->mtu)
            flushBlock(kcp, false);
        const uint32_t* e = kcp->acklist + static_cast<std::size_t>(i) * 3;
        seg.sn = e[0];
        seg.ts = e[1];
        // count is a bitwise OR of the counts of every ack packed so far in this flush; it is
        // carried on to each later ack and on to the control segments below.
        count |= e[2];
        encodeHeader(ioblock_tail(kcp->buffer), seg, count);
        ioblock_commit(kcp->buffer, static_cast<int32_t>(IKCP_OVERHEAD));
    }
    kcp->ackcount = 0;

    // Runs before the probe bits are read, since it may set the bits tested below.
    probeWindow(kcp, current);

    if (kcp->probe & IKCP_ASK_SEND) {
        seg.cmd = IKCP_CMD_WASK;
        packControl(kcp, seg, count);
    }
    if (kcp->probe & IKCP_ASK_TELL) {
        seg.cmd = IKCP_CMD_WINS;
        packControl(kcp, seg, count);
    }
    // CTL_ACK takes priority and is sent in a datagram of its own. Clearing probe also drops any
    // pending CTL_PUSH and resets its timer.
    if (kcp->probe & IKCP_ASK_CTL_ACK) {
        seg.cmd = IKCP_CMD_CTL_ACK;
        packControl(kcp, seg, count);
        flushBlock(kcp, false);
        kcp->ts_ctlpush = 0;
        kcp->probe = 0;
    } else if ((kcp->probe & IKCP_ASK_CTL_PUSH) && timediff(current, kcp->ts_ctlpush) >= 0) {
        seg.cmd = IKCP_CMD_CTL_PUSH;
        packControl(kcp, seg, count);
        flushBlock(kcp, false);
        // Keeps only the CTL_PUSH bit and schedules the next attempt one rx_rto later, so a
        // CTL_PUSH repeats at that pace until a CTL_ACK clears it.
        kcp->probe = IKCP_ASK_CTL_PUSH;
        kcp->ts_ctlpush = current + static_cast<uint32_t>(kcp->rx_rto);
    } else {
        // WASK and WINS are one-shot: after being packed, only a pending CTL_PUSH survives.
        kcp->probe &= IKCP_ASK_CTL_PUSH;
    }

    // The window is the smaller of the local send window and the peer's advertised one.
    uint32_t cwnd = umin(kcp->snd_wnd, kcp->rmt_wnd);
    // With nocwnd, the congestion window is ignored but the result is capped at 128; for example,
    // snd_wnd 256 and rmt_wnd 200 give 128.
    cwnd = kcp->nocwnd ? umin(cwnd, kNocwndCap) : umin(kcp->cwnd, cwnd);

    // Sequence numbers are assigned only as blocks enter snd_buf, and only while snd_nxt stays
    // less than cwnd ahead of snd_una.
    while (timediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !listEmpty(&kcp->snd_queue)) {
        IOBLOCK* p = kcp->snd_queue.next;
        listDel(p);
        --kcp->nsnd_que;
        listAddTail(&kcp->snd_buf, p);
        ++kcp->nsnd_buf;
        IKCPSEG* s = segOf(p);
        s->conv = kcp->conv;
        s->cmd = IKCP_CMD_PUSH;
        s->wnd = seg.wnd;
        s->ts = current;
        s->sn = kcp->snd_nxt++;
        s->una = kcp->rcv_nxt;
        s->resendts = current;
        s->rto = static_cast<uint32_t>(kcp->rx_rto);
        s->fastack = 0;
        s->xmit = 0;
        s->fastcount = 0;
    }

    // A fastresend of zero or less gives a threshold that fastack cannot reach, which turns fast
    // resend off.
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
    // In normal mode, the first retransmit is scheduled an extra rx_rto/8 later.
    const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 3) : 0;

    // Control segments never share a datagram with data.
    flushBlock(kcp, false);

    bool change = false;
    bool lost = false;
    for (IOBLOCK* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG* s = segOf(p);
        bool needsend = false;
        // First transmission: xmit becomes 1 and the retransmit timer starts.
        if (s->xmit == 0) {
            needsend = true;
            s->xmit = 1;
            s->rto = static_cast<uint32_t>(kcp->rx_rto);
            s->resendts = current + s->rto + rtomin;
        } else if (timediff(current, s->resendts) < 0) {
            // Fast resend happens before the timer expires, once enough later acks have passed the
            // segment, unless it has already been sent more than fastlimit times.
            if (s->fastack >= resent &&
                !(kcp->fastlimit > 0 && s->xmit > static_cast<uint32_t>(kcp->fastlimit))) {
                needsend = true;
                ++s->xmit;
                s->fastack = 0;
                ++s->fastcount;
                s->resendts = current + scaled(kcp, s->rto);
                change = true;
            }
        } else {
            // Timeout: the segment is always resent, but xmit and the global counter stop rising
            // at dead_link.
            needsend = true;
            if (s->xmit < kcp->dead_link) {
                ++s->xmit;
                ++kcp->xmit;
            }
            // Backoff depends on nodelay. With rto 200 and rx_rto 150, mode 0 gives 200 + max(200,
            // 150) = 400, mode 1 gives 300, and other modes give 200 + 75 = 275.
            if (kcp->nodelay == 0)
                s->rto += umax(s->rto, static_cast<uint32_t>(kcp->rx_rto));
            else if (kcp->nodelay == 1)
                s->rto += s->rto / 2;
            else
                s->rto += static_cast<uint32_t>(kcp->rx_rto / 2);
            // The next deadline uses the growthrate-scaled timeout, so a lower growthrate retries
            // sooner than the grown rto.
            s->resendts = current + scaled(kcp, s->rto);
            lost = true;
        }
        if (!needsend) continue;

        s->ts = current;
        s->wnd = seg.wnd;
        s->una = kcp->rcv_nxt;
        // Large segments are sent from their own block: the header is written into the reserve
        // just in front of the payload.
        if (s->len >= IKCP_INPLACE_MIN) {
            // The read position is moved back only on the first send; afterwards data already
            // points at the header.
            if (ioblock_data(p) == s->data) ioblock_seek(p, -static_cast<int32_t>(IKCP_OVERHEAD));
            encodeHeader(ioblock_data(p), *s, s->xmit);
            // The block stays in snd_buf until acknowledged, so the output path must not free it.
            p->autofree = 0;
            ikcp_output(kcp, p, true);
        } else {
            // Small segments share the flush block; it is sent first if the header and payload
            // together would exceed mtu.
            if (static_cast<uint32_t>(ioblock_len(kcp->buffer)) + s->len + IKCP_OVERHEAD > kcp->mtu)
                flushBlock(kcp, true);
            encodeHeader(ioblock_tail(kcp->buffer), *s, s->xmit);
            ioblock_commit(kcp->buffer, static_cast<int32_t>(IKCP_OVERHEAD));
            ioblock_append(kcp->buffer, s->data, static_cast<int32_t>(s->len));
        }
        // Reaching dead_link transmissions marks the whole connection dead, which ikcp_checkstate
        // then reports.
        if (s->xmit >= kcp->dead_link) kcp->state = IKCP_STATE_DEAD;
    }
    // Sends the last partly filled batch of small data segments.
    flushBlock(kcp, true);

    // The congestion window reacts to this flush's fast resends (change) and timeouts (lost).
    shrinkCwnd(kcp, change, lost, cwnd, resent);
}

// --- clock ----------------------------------------------------------------------

void ikcp_update(ikcpcb* kcp, uint32_t current) {
    if (!kcp) return;
    // The first call starts the idle clock used by ikcp_checkstate.
    if (kcp->ts_active == 0) kcp->ts_active = current;
    if (!flushDue(kcp, current)) return;
    // Adaptation runs before the flush, so the new growthrate, dead_link and dup already apply to
    // this flush.
    if (timediff(current, kcp->ts_adjust) >= static_cast<int32_t>(kAdjustPeriod)) {
        ikcp_adapt(kcp);
        kcp->ts_adjust = current;
    }
    ikcp_flush(kcp);
}

uint32_t ikcp_check(const ikcpcb* kcp, uint32_t current) {
    // The earliest retransmit deadline is read from each segment record's resendts.
    return nextCheck(kcp, current, [](IOBLOCK* p) { return segOf(p)->resendts; });
}

// --- settings ---------------------------------------------------------------------

int ikcp_setmtu(ikcpcb* kcp, int mtu) {
    // The flush block is one block: a larger datagram could not be packed.
    if (!kcp || mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD) || mtu > IOBLOCK_SIZE) return -1;
    // mss always equals mtu minus the header size, which is the largest payload ikcp_send accepts.
    kcp->mtu = static_cast<uint32_t>(mtu);
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    return 0;
}

int ikcp_interval(ikcpcb* kcp, int interval) {
    return setInterval(kcp, interval);
}

int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
    return setNodelay(kcp, nodelay, interval, resend, nc, 1);
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
    return setWndsize(kcp, sndwnd, rcvwnd);
}

int ikcp_waitsnd(const ikcpcb* kcp) {
    return waitSnd(kcp);
}

uint32_t ikcp_getconv(const void* datagram) {
    return getConv(datagram);
}

// Returns 1 for a dead link, 2 when nothing was sent or received for at least timeout clock units,
// and 0 otherwise or for a null connection.
int ikcp_checkstate(const ikcpcb* kcp, uint32_t timeout) {
    if (!kcp) return 0;
    if (kcp->state == IKCP_STATE_DEAD) return 1;
    if (timediff(kcp->current, kcp->ts_active) >= static_cast<int32_t>(timeout)) return 2;
    return 0;
}

// Drops only the oldest block still waiting in snd_queue; segments already in snd_buf are
// untouched.
void ikcp_drop_queued(ikcpcb* kcp) {
    if (!kcp || listEmpty(&kcp->snd_queue)) return;
    IOBLOCK* p = kcp->snd_queue.next;
    listDel(p);
    ioblock_free(p);
    --kcp->nsnd_que;
}

// --- adaptation -------------------------------------------------------------------

void ikcp_adjust_fast(ikcpcb* kcp) {
    // fastnum is the running average of fast resends per acknowledged segment, taken from
    // countAcked.
    const float f = kcp->fastnum;
    // Few fast resends: the trigger becomes more eager, down to 3, and up to 8 transmissions may
    // be fast resends.
    if (f < 1.1f) {
        if (kcp->fastresend >= 4) --kcp->fastresend;
        if (kcp->fastlimit <= 7) ++kcp->fastlimit;
    } else if (f < 1.5f) {
    } else if (f < 3.0f) {
        // Between 1.5 and 3, the trigger is raised by one, up to 8. Lowering fastnum by 1 stops
        // the next run from repeating the raise on the same history.
        if (kcp->fastresend <= 7) {
            ++kcp->fastresend;
            kcp->fastnum -= 1.0f;
        }
    } else {
        // For 3 or more, a small trigger of 3 or less is doubled and fastnum halved; otherwise the
        // trigger rises by one, up to 8. For example, fastresend 3 with fastnum 4 becomes 6 with
        // fastnum 2.
        if (2 * kcp->fastresend <= 7) {
            kcp->fastresend *= 2;
            kcp->fastnum /= 2.0f;
        } else if (kcp->fastresend <= 7) {
            ++kcp->fastresend;
            kcp->fastnum -= 1.0f;
        }
        // Heavy fast resending also cuts the allowed fast-resend transmissions by one, down to 4.
        if (kcp->fastlimit >= 5) --kcp->fastlimit;
    }
}

void ikcp_adjust_delay(ikcpcb* kcp) {
    // With no delayed segments or no packets, growthrate and dead_link keep their current values.
    if (kcp->delaynum == 0 || kcp->packets == 0) return;
    const float ratio = static_cast<float>(kcp->delaynum) / static_cast<float>(kcp->packets);
    // A higher share of delayed segments picks a larger growthrate and fewer transmissions before
    // death. For example, 30 delayed out of 1000 gives 0.03, which selects 0.6 and 20.
    if (ratio < 0.001f) {
        kcp->growthrate = 0.3f;
        kcp->dead_link = 20;
    } else if (ratio < 0.01f) {
        kcp->growthrate = 0.4f;
        kcp->dead_link = 20;
    } else if (ratio < 0.05f) {
        kcp->growthrate = 0.6f;
        kcp->dead_link = 20;
    } else if (ratio < 0.1f) {
        kcp->growthrate = 0.8f;
        kcp->dead_link = 20;
    } else if (ratio < 0.2f) {
        kcp->growthrate = 1.0f;
        kcp->dead_link = 10;
    } else {
        kcp->growthrate = 2.0f;
        kcp->dead_link = 10;
    }
}

void ikcp_adjust_loss(ikcpcb* kcp) {
    if (kcp->packets == 0) return;
    // The loss rate is the share of acknowledged segments whose echoed count marked them as lost.
    const double loss = static_cast<double>(kcp->lostnum) / static_cast<double>(kcp->packets);
    // Connections with rx_rto below 16 tolerate a 3% loss rate before duplication escalates;
    // others tolerate 1%.
    const double threshold = kcp->rx_rto < 16 ? 0.03 : 0.01;
    const double g = kcp->growthrate;
    // Each band averages the growthrate just set by ikcp_adjust_delay with a fixed target; for
    // example, 0.6 here gives 0.7.
    if (loss < 0.005) {
        kcp->growthrate = static_cast<float>((g + 0.8) * 0.5);
        // With almost no loss, duplicate levels 2 and 3 fall back to 1, while 0 and 1 are kept.
        if (kcp->dup >= 2) kcp->dup = 1;
        ikcp_log(kcp, IKCP_LOG_INFO,
                 "ikcp_adjust_loss: packets:lostnum(%u, %u), loss_ratio(%lf) < 0.005, dup reset to %u and "
                 "set growthrate:%f\n",
                 kcp->packets, kcp->lostnum, loss, kcp->dup, static_cast<double>(kcp->growthrate));
    } else if (loss < threshold) {
        // Moderate loss pulls growthrate toward 0.5 with a floor of 0.3, and any nonzero dup level
        // becomes 2.
        const double v = (g + 0.5) * 0.5;
        kcp->growthrate = static_cast<float>(v < 0.3 ? 0.3 : v);
        if (kcp->dup != 0) kcp->dup = 2;
        ikcp_log(kcp, IKCP_LOG_INFO,
                 "ikcp_adjust_loss: packets:lostnum(%u, %u), loss_ratio(%lf) < (%lf), dup reset to %u and "
                 "set growthrate:%f\n",
                 kcp->packets, kcp->lostnum, loss, threshold, kcp->dup, static_cast<double>(kcp->growthrate));
    } else {
        const double v = (g + 0.3) * 0.5;
        kcp->growthrate = static_cast<float>(v < 0.3 ? 0.3 : v);
        // Heavy loss pulls growthrate toward 0.3, and any nonzero dup level becomes 3; dup 0 is
        // never raised here.
        if (kcp->dup != 0) kcp->dup = 3;
        ikcp_log(kcp, IKCP_LOG_INFO,
                 "ikcp_adjust_loss: packets:lostnum(%u, %u), loss_ratio(%lf) >= (%lf), dup reset to %u and "
                 "set growthrate:%f\n",
                 kcp->packets, kcp->lostnum, loss, threshold, kcp->dup, static_cast<double>(kcp->growthrate));
    }
}

// The order matters: ikcp_adjust_loss blends from the growthrate that ikcp_adjust_delay has just
// chosen.
void ikcp_adapt(ikcpcb* kcp) {
    if (!kcp) return;
    ikcp_adjust_fast(kcp);
    ikcp_adjust_delay(kcp);
    ikcp_adjust_loss(kcp);
}

// --- diagnostics ------------------------------------------------------------------

void ikcp_print(ikcpcb* kcp) {
    // Prints nothing unless INFO logging is enabled.
    if (!kcp || !canLog(kcp, IKCP_LOG_INFO)) return;
    auto ul = [](uint32_t v) { return static_cast<unsigned long>(v); };
#define L(...) ikcp_log(kcp, IKCP_LOG_INFO, __VA_ARGS__)
    L("ikcp_print:\n");
    L("  conv: %lu\n", ul(kcp->conv));
    L("  sid: %u\n", static_cast<unsigned>(kcp->sid));
    L("  inqueue: %u\n", static_cast<unsigned>(kcp->inqueue));
    L("  mtu: %d\n", static_cast<int>(kcp->mtu));
    L("  mss: %d\n", static_cast<int>(kcp->mss));
    L("  state: %d\n", static_cast<int>(kcp->state));
    L("  snd_nxt: %lu\n", ul(kcp->snd_nxt));
    L("  snd_una: %lu\n", ul(kcp->snd_una));
    L("  rcv_nxt: %lu\n", ul(kcp->rcv_nxt));
    L("  ts_recent: %lu\n", ul(kcp->ts_recent));
    L("  ts_lastack: %lu\n", ul(kcp->ts_lastack));
    L("  ssthresh: %lu\n", ul(kcp->ssthresh));
    L("  rx_rttval: %lu\n", ul(static_cast<uint32_t>(kcp->rx_rttval)));
    L("  rx_srtt: %lu\n", ul(static_cast<uint32_t>(kcp->rx_srtt)));
    L("  rx_rto: %lu\n", ul(static_cast<uint32_t>(kcp->rx_rto)));
    L("  rx_minrto: %lu\n", ul(static_cast<uint32_t>(kcp->rx_minrto)));
    L("  snd_wnd: %d\n", static_cast<int>(kcp->snd_wnd));
    L("  rcv_wnd: %d\n", static_cast<int>(kcp->rcv_wnd));
    L("  rmt_wnd: %d\n", static_cast<int>(kcp->rmt_wnd));
    L("  cwnd: %d\n", static_cast<int>(kcp->cwnd));
    L("  probe: %d\n", static_cast<int>(kcp->probe));
    L("  current: %lu\n", ul(kcp->current));
    L("  interval: %d\n", static_cast<int>(kcp->interval));
    L("  ts_flush: %lu\n", ul(kcp->ts_flush));
    L("  xmit: %lu\n", ul(kcp->xmit));
    L("  nrcv_buf: %d\n", static_cast<int>(kcp->nrcv_buf));
    L("  nsnd_buf: %d\n", static_cast<int>(kcp->nsnd_buf));
    L("  nrcv_que: %d\n", static_cast<int>(kcp->nrcv_que));
    L("  nsnd_que: %d\n", static_cast<int>(kcp->nsnd_que));
    L("  nodelay: %d\n", static_cast<int>(kcp->nodelay));
    L("  updated: %d\n", static_cast<int>(kcp->updated));
    L("  ts_probe: %d\n", static_cast<int>(kcp->probe_wait));
    L("  dead_link: %d\n", static_cast<int>(kcp->dead_link));
    L("  incr: %d\n", static_cast<int>(kcp->incr));
    L("  ackcount: %lu\n", ul(kcp->ackcount));
    L("  ackblock: %lu\n", ul(kcp->ackblock));
    L("  fastresend: %d\n", kcp->fastresend);
    L("  fastlimit: %d\n", kcp->fastlimit);
    L("  nocwnd: %d\n", kcp->nocwnd);
    L("  dup: %d\n", static_cast<int>(kcp->dup));
    L("  fastnum: %f\n", static_cast<double>(kcp->fastnum));
    L("  delaynum: %d\n", static_cast<int>(kcp->delaynum));
    L("  packets: %d\n", static_cast<int>(kcp->packets));
    // The same delayed-to-packets ratio ikcp_adjust_delay uses, shown as 0 when no packets were
    // counted.
    const float ratio =
        kcp->packets ? static_cast<float>(kcp->delaynum) / static_cast<float>(kcp->packets) : 0.0f;
    L("  growthrate: %f, delayratio: %f\n", static_cast<double>(kcp->growthrate), static_cast<double>(ratio));
    L("  lostnum: %d\n", static_cast<int>(kcp->lostnum));
#undef L
}

}  // namespace hxproxy::kcpext

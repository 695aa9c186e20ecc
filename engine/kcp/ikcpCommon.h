// What the plain and the extended KCP engines share: the command, probe and
// log numbers, sequence arithmetic, the little-endian field codec, and the
// upkeep of a control block that is the same in both (round-trip estimate,
// congestion window, window probing, clock, settings). The helpers are
// templates over the control block, whose common members carry the same
// names in both engines; headers, segment records and lists stay each
// engine's own.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace hxproxy::kcpcommon {

// Named by both engines' headers (using-directive), so kcpplain:: and
// kcpext:: spell them as before.
namespace numbers {

constexpr uint32_t IKCP_CMD_PUSH = 81;
constexpr uint32_t IKCP_CMD_ACK = 82;
constexpr uint32_t IKCP_CMD_WASK = 83;
constexpr uint32_t IKCP_CMD_WINS = 84;
constexpr uint32_t IKCP_CMD_CTL_PUSH = 85;
constexpr uint32_t IKCP_CMD_CTL_ACK = 86;

constexpr uint32_t IKCP_ASK_SEND = 1;
constexpr uint32_t IKCP_ASK_TELL = 2;
constexpr uint32_t IKCP_ASK_CTL_PUSH = 4;
constexpr uint32_t IKCP_ASK_CTL_ACK = 8;

constexpr int IKCP_LOG_OUTPUT = 1;
constexpr int IKCP_LOG_INPUT = 2;
constexpr int IKCP_LOG_SEND = 4;
constexpr int IKCP_LOG_RECV = 8;
constexpr int IKCP_LOG_IN_DATA = 16;
constexpr int IKCP_LOG_IN_ACK = 32;
constexpr int IKCP_LOG_IN_PROBE = 64;
constexpr int IKCP_LOG_IN_WINS = 128;

}  // namespace numbers

constexpr uint32_t kRtoNdl = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoDef = 200;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kWndSnd = 32;
constexpr uint32_t kWndRcv = 128;
constexpr uint32_t kMtuDef = 1400;
constexpr uint32_t kInterval = 100;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kThreshInit = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;

inline int32_t timediff(uint32_t later, uint32_t earlier) {
    return static_cast<int32_t>(later - earlier);
}
inline uint32_t umin(uint32_t a, uint32_t b) {
    return a <= b ? a : b;
}
inline uint32_t umax(uint32_t a, uint32_t b) {
    return a >= b ? a : b;
}
inline uint32_t ubound(uint32_t lo, uint32_t mid, uint32_t hi) {
    return umin(umax(lo, mid), hi);
}

// --- intrusive circular lists over nodes with `next` and `prev` -----------------

template <typename Node>
void listInit(Node* head) {
    head->next = head->prev = head;
}
template <typename Node>
bool listEmpty(const Node* head) {
    return head->next == head;
}
template <typename Node>
void listAddTail(Node* head, Node* node) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}
// Inserts node right after pos.
template <typename Node>
void listAddAfter(Node* pos, Node* node) {
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}
template <typename Node>
void listDel(Node* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

// --- little-endian fields; the writers return the byte after the field ------

inline char* put8(char* p, uint8_t v) {
    *reinterpret_cast<unsigned char*>(p) = v;
    return p + 1;
}
inline char* put16(char* p, uint16_t v) {
    p = put8(p, static_cast<uint8_t>(v));
    return put8(p, static_cast<uint8_t>(v >> 8));
}
inline char* put32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p = put8(p, static_cast<uint8_t>(v >> (8 * i)));
    return p;
}
inline uint8_t get8(const char* p) {
    return *reinterpret_cast<const unsigned char*>(p);
}
inline uint16_t get16(const char* p) {
    return static_cast<uint16_t>(get8(p) | (get8(p + 1) << 8));
}
inline uint32_t get32(const char* p) {
    return static_cast<uint32_t>(get8(p)) | (static_cast<uint32_t>(get8(p + 1)) << 8) |
           (static_cast<uint32_t>(get8(p + 2)) << 16) | (static_cast<uint32_t>(get8(p + 3)) << 24);
}

// The conversation number every datagram of both formats starts with.
inline uint32_t getConv(const void* datagram) {
    return datagram ? get32(static_cast<const char*>(datagram)) : 0;
}

// --- control block upkeep -----------------------------------------------------

template <typename Kcp>
bool canLog(const Kcp* kcp, int mask) {
    return kcp->writelog && (mask & kcp->logmask) != 0;
}

// Formats one line and hands it to the block's log writer with `tag` (the
// engine's own second argument).
template <typename Kcp, typename Tag>
void writeLog(Kcp* kcp, Tag tag, const char* fmt, va_list ap) {
    char line[1024];
    std::vsnprintf(line, sizeof(line), fmt, ap);
    kcp->writelog(line, tag, kcp->user);
}

// Receive window still free, announced in every header.
template <typename Kcp>
uint32_t wndUnused(const Kcp* kcp) {
    return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

// Folds one measured round trip into the smoothed estimate and the timeout.
// In 64 bits: a peer's echoed timestamp can make a round trip of nearly 2^31
// ms, and three or seven times that would overflow.
template <typename Kcp>
void updateRtt(Kcp* kcp, int32_t rtt) {
    if (kcp->rx_srtt == 0) {
        kcp->rx_srtt = rtt;
        kcp->rx_rttval = rtt / 2;
    } else {
        int64_t delta = int64_t{rtt} - kcp->rx_srtt;
        if (delta < 0) delta = -delta;
        kcp->rx_rttval = static_cast<int32_t>((3 * int64_t{kcp->rx_rttval} + delta) / 4);
        kcp->rx_srtt = static_cast<int32_t>((7 * int64_t{kcp->rx_srtt} + rtt) / 8);
        if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
    }
    const uint64_t rto = static_cast<uint64_t>(kcp->rx_srtt) +
                         std::max<uint64_t>(kcp->interval, 4 * static_cast<uint64_t>(kcp->rx_rttval));
    const auto capped = static_cast<uint32_t>(std::min<uint64_t>(rto, kRtoMax));
    kcp->rx_rto = static_cast<int32_t>(ubound(static_cast<uint32_t>(kcp->rx_minrto), capped, kRtoMax));
}

// --- segment lists; segOf(node) gives a node's segment record, release(node)
// frees a node the engine no longer holds -------------------------------------

// snd_una: the oldest segment in flight, or snd_nxt with none.
template <typename Kcp, typename SegOf>
void shrinkBuf(Kcp* kcp, SegOf segOf) {
    kcp->snd_una = listEmpty(&kcp->snd_buf) ? kcp->snd_nxt : segOf(kcp->snd_buf.next)->sn;
}

// Takes segment `sn` out of the send buffer once the peer acknowledged it.
template <typename Kcp, typename SegOf, typename Release>
void ackSegment(Kcp* kcp, uint32_t sn, SegOf segOf, Release release) {
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) return;
    for (auto* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        const uint32_t psn = segOf(p)->sn;
        if (sn == psn) {
            listDel(p);
            release(p);
            --kcp->nsnd_buf;
            break;
        }
        if (timediff(sn, psn) < 0) break;
    }
}

// Takes every segment before `una` out of the send buffer.
template <typename Kcp, typename SegOf, typename Release>
void ackUntil(Kcp* kcp, uint32_t una, SegOf segOf, Release release) {
    while (!listEmpty(&kcp->snd_buf)) {
        auto* p = kcp->snd_buf.next;
        if (timediff(una, segOf(p)->sn) <= 0) break;
        listDel(p);
        release(p);
        --kcp->nsnd_buf;
    }
}

// Moves the segments that follow on in order from the receive buffer to the
// receive queue, as far as the window allows.
template <typename Kcp, typename SegOf>
void moveReady(Kcp* kcp, SegOf segOf) {
    while (!listEmpty(&kcp->rcv_buf)) {
        auto* p = kcp->rcv_buf.next;
        if (segOf(p)->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) break;
        listDel(p);
        --kcp->nrcv_buf;
        listAddTail(&kcp->rcv_queue, p);
        ++kcp->nrcv_que;
        ++kcp->rcv_nxt;
    }
}

// Files an arrived data segment in sequence order; one outside the window or
// already held is released.
template <typename Kcp, typename Node, typename SegOf, typename Release>
void fileReceived(Kcp* kcp, Node* node, SegOf segOf, Release release) {
    const uint32_t sn = segOf(node)->sn;
    if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || timediff(sn, kcp->rcv_nxt) < 0) {
        release(node);
        return;
    }
    Node* p = kcp->rcv_buf.prev;
    bool repeat = false;
    for (; p != &kcp->rcv_buf; p = p->prev) {
        const uint32_t psn = segOf(p)->sn;
        if (psn == sn) {
            repeat = true;
            break;
        }
        if (timediff(sn, psn) > 0) break;
    }
    if (repeat) {
        release(node);
    } else {
        listAddAfter(p, node);
        ++kcp->nrcv_buf;
    }
    moveReady(kcp, segOf);
}

// A free slot of `Words` words at the end of the acknowledgement list. A full
// list grows to the smallest power of two (at least 8) holding one more
// entry; when that fails there is no slot and the entry is dropped: the
// peer's retransmission brings it back.
template <std::size_t Words, typename Kcp, typename Alloc, typename Free>
uint32_t* ackSlot(Kcp* kcp, Alloc alloc, Free release) {
    const uint32_t need = kcp->ackcount + 1;
    if (need > kcp->ackblock) {
        uint32_t block = 8;
        while (block < need) block <<= 1;
        auto* fresh =
            static_cast<uint32_t*>(alloc(static_cast<std::size_t>(block) * Words * sizeof(uint32_t)));
        if (!fresh) return nullptr;
        if (kcp->acklist) {
            std::memcpy(fresh, kcp->acklist,
                        static_cast<std::size_t>(kcp->ackcount) * Words * sizeof(uint32_t));
            release(kcp->acklist);
        }
        kcp->acklist = fresh;
        kcp->ackblock = block;
    }
    return kcp->acklist + static_cast<std::size_t>(kcp->ackcount++) * Words;
}

// Counts one more duplicate acknowledgement on every unacknowledged segment
// sent before `sn`. segOf(node) gives a list node's segment record.
template <typename Kcp, typename SegOf>
void parseFastack(Kcp* kcp, uint32_t sn, SegOf segOf) {
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) return;
    for (auto* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        auto* seg = segOf(p);
        if (timediff(sn, seg->sn) < 0) break;
        if (sn != seg->sn) ++seg->fastack;
    }
}

// Length of the next complete message, -1 when none is complete.
template <typename Kcp, typename SegOf>
int peekSize(const Kcp* kcp, SegOf segOf) {
    if (!kcp || kcp->rcv_queue.next == &kcp->rcv_queue) return -1;
    const auto* seg = segOf(kcp->rcv_queue.next);
    if (seg->frg == 0) return static_cast<int>(seg->len);
    if (kcp->nrcv_que < seg->frg + 1) return -1;
    int length = 0;
    for (auto* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
        const auto* s = segOf(p);
        length += static_cast<int>(s->len);
        if (s->frg == 0) break;
    }
    return length;
}

// Slow start and congestion avoidance once an input moved `snd_una` on.
template <typename Kcp>
void growCwnd(Kcp* kcp, uint32_t prevUna) {
    if (timediff(kcp->snd_una, prevUna) <= 0 || kcp->cwnd >= kcp->rmt_wnd) return;
    const uint32_t mss = kcp->mss;
    if (kcp->cwnd < kcp->ssthresh) {
        ++kcp->cwnd;
        kcp->incr += mss;
    } else {
        if (kcp->incr < mss) kcp->incr = mss;
        kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
        if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd = (kcp->incr + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
        kcp->cwnd = kcp->rmt_wnd;
        kcp->incr = kcp->rmt_wnd * mss;
    }
}

// While the peer's window is shut, asks for it with a growing pause.
template <typename Kcp>
void probeWindow(Kcp* kcp, uint32_t current) {
    if (kcp->rmt_wnd == 0) {
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = kProbeInit;
            kcp->ts_probe = current + kcp->probe_wait;
        } else if (timediff(current, kcp->ts_probe) >= 0) {
            if (kcp->probe_wait < kProbeInit) kcp->probe_wait = kProbeInit;
            kcp->probe_wait += kcp->probe_wait / 2;
            if (kcp->probe_wait > kProbeLimit) kcp->probe_wait = kProbeLimit;
            kcp->ts_probe = current + kcp->probe_wait;
            kcp->probe |= numbers::IKCP_ASK_SEND;
        }
    } else {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
    }
}

// After a flush: a fast retransmission halves the window to the flight, a
// timeout drops it to one segment. `cwnd` is the window the flush used.
template <typename Kcp>
void shrinkCwnd(Kcp* kcp, bool fastResent, bool lost, uint32_t cwnd, uint32_t resent) {
    if (fastResent) {
        const uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = umax(inflight / 2, kThreshMin);
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->incr = kcp->cwnd * kcp->mss;
    }
    if (lost) {
        kcp->ssthresh = umax(cwnd / 2, kThreshMin);
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
}

// Takes the time and says whether a flush is due; a clock that jumped more
// than ten seconds either way restarts the schedule.
template <typename Kcp>
bool flushDue(Kcp* kcp, uint32_t current) {
    kcp->current = current;
    if (!kcp->updated) {
        kcp->updated = 1;
        kcp->ts_flush = current;
    }
    int32_t slap = timediff(current, kcp->ts_flush);
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap < 0) return false;
    kcp->ts_flush += kcp->interval;
    if (timediff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    return true;
}

// When the next update is due: at the next flush or retransmission, at most
// an interval away. resendAt(node) gives a sent segment's retransmission time.
template <typename Kcp, typename ResendAt>
uint32_t nextCheck(const Kcp* kcp, uint32_t current, ResendAt resendAt) {
    if (!kcp || !kcp->updated) return current;
    uint32_t tsFlush = kcp->ts_flush;
    if (timediff(current, tsFlush) >= 10000 || timediff(current, tsFlush) < -10000) tsFlush = current;
    if (timediff(current, tsFlush) >= 0) return current;
    const int32_t tmFlush = timediff(tsFlush, current);
    int32_t tmPacket = 0x7FFFFFFF;
    for (auto* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        const int32_t diff = timediff(resendAt(p), current);
        if (diff <= 0) return current;
        if (diff < tmPacket) tmPacket = diff;
    }
    uint32_t minimal = static_cast<uint32_t>(tmPacket < tmFlush ? tmPacket : tmFlush);
    if (minimal >= kcp->interval) minimal = kcp->interval;
    return current + minimal;
}

// --- settings -------------------------------------------------------------------

template <typename Kcp, typename Output>
void setOutput(Kcp* kcp, Output output) {
    if (kcp) kcp->output = output;
}

template <typename Kcp, typename WriteLog>
void setLog(Kcp* kcp, int logmask, WriteLog writelog) {
    if (!kcp) return;
    kcp->logmask = logmask;
    kcp->writelog = writelog;
}

// Flush interval, kept within 10..5000 ms.
template <typename Kcp>
int setInterval(Kcp* kcp, int interval) {
    if (!kcp) return -1;
    if (interval > 5000)
        interval = 5000;
    else if (interval < 10)
        interval = 10;
    kcp->interval = static_cast<uint32_t>(interval);
    return 0;
}

// Negative arguments leave their setting; the interval is kept within
// minInterval..5000 ms (the engines differ in that lower bound).
template <typename Kcp>
int setNodelay(Kcp* kcp, int nodelay, int interval, int resend, int nc, int minInterval) {
    if (!kcp) return -1;
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<uint32_t>(nodelay);
        kcp->rx_minrto = static_cast<int32_t>(nodelay ? kRtoNdl : kRtoMin);
    }
    if (interval >= 0) {
        if (interval > 5000)
            interval = 5000;
        else if (interval < minInterval)
            interval = minInterval;
        kcp->interval = static_cast<uint32_t>(interval);
    }
    if (resend >= 0) kcp->fastresend = resend;
    if (nc >= 0) kcp->nocwnd = nc;
    return 0;
}

// Zero or negative sizes leave their window; the receive window never
// shrinks below the default.
template <typename Kcp>
int setWndsize(Kcp* kcp, int sndwnd, int rcvwnd) {
    if (!kcp) return 0;
    if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
    if (rcvwnd > 0) kcp->rcv_wnd = umax(static_cast<uint32_t>(rcvwnd), kWndRcv);
    return 0;
}

// Segments sent but unacknowledged plus those still queued.
template <typename Kcp>
int waitSnd(const Kcp* kcp) {
    return kcp ? static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que) : 0;
}

}  // namespace hxproxy::kcpcommon

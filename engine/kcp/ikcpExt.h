// One stream of the extended KCP protocol: the published ARQ with a 26-byte
// header carrying a 16-bit stream id, unfragmented messages in 2048-byte
// blocks, acknowledgement-driven adaptation and duplicate sending.
// Plain structures and integer results; one caller thread per control block.
#pragma once

#include <cstdint>

#include "engine/kcp/ikcpCommon.h"
#include "engine/kcp/ioblock.h"

namespace hxproxy::kcpext {

using namespace kcpcommon::numbers;  // commands, probes and log masks

constexpr uint32_t IKCP_OVERHEAD = 26;
// Bytes reserved in front of a segment's payload: the segment record and
// 26 bytes of head room for the header written in place.
constexpr int32_t IKCP_SEG_RESERVE = 106;
constexpr int32_t IKCP_SEG_HEADROOM_AT = IKCP_SEG_RESERVE - static_cast<int32_t>(IKCP_OVERHEAD);
// Largest payload a block can hold behind the reserve.
constexpr int32_t IKCP_BLOCK_ROOM = IOBLOCK_SIZE - IKCP_SEG_RESERVE;
// Segments at least this long are sent from their own block.
constexpr uint32_t IKCP_INPLACE_MIN = 257;

constexpr uint32_t IKCP_STATE_DEAD = 0xFFFFFFFFu;

constexpr int IKCP_LOG_INFO = 4096;

struct IKCPSEG {
    uint32_t conv;
    uint32_t cmd;
    uint32_t frg;
    uint32_t wnd;
    uint32_t ts;
    uint32_t sn;
    uint32_t una;
    uint32_t len;
    uint32_t resendts;
    uint32_t rto;
    uint32_t fastack;
    uint32_t xmit;
    uint32_t fastcount;
    uint16_t sid;
    char* data;
};
static_assert(sizeof(IKCPSEG) <= static_cast<std::size_t>(IKCP_SEG_HEADROOM_AT));

using ikcp_output_fn = int (*)(const char* buf, int len, uint32_t conv, void* user);
using ikcp_writelog_fn = void (*)(const char* line, uint16_t sid, void* user);

struct ikcpcb {
    uint32_t conv, mtu, mss, state;
    uint32_t snd_una, snd_nxt, rcv_nxt;
    uint32_t ts_recent, ts_lastack, ssthresh;
    int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
    uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
    uint32_t current, interval, ts_flush, xmit;
    uint32_t nrcv_buf, nsnd_buf;
    uint32_t nrcv_que, nsnd_que;
    uint32_t nodelay, updated;
    uint32_t ts_probe, probe_wait;
    uint32_t dead_link, incr;
    IOBLOCK snd_queue;  // list sentinels
    IOBLOCK rcv_queue;
    IOBLOCK snd_buf;
    IOBLOCK rcv_buf;
    uint32_t* acklist;  // triples: sn, ts, transmission count
    uint32_t ackcount;
    uint32_t ackblock;
    void* user;
    IOBLOCK* buffer;  // flush block packing small segments
    int32_t fastresend;
    int32_t fastlimit;
    int32_t nocwnd, stream;
    int32_t logmask;
    float fastnum;
    uint32_t delaynum;
    uint32_t packets;
    float growthrate;
    uint32_t lostnum;
    uint32_t ts_active;
    uint32_t ts_adjust;
    uint32_t ts_ctlpush;
    ikcp_output_fn output;
    ikcp_writelog_fn writelog;
    uint8_t dup;
    uint16_t sid;
    uint16_t inqueue;
};

ikcpcb* ikcp_create(uint32_t conv, void* user);
void ikcp_release(ikcpcb* kcp);
void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output);
void ikcp_setlog(ikcpcb* kcp, int logmask, ikcp_writelog_fn writelog);
void ikcp_setsid(ikcpcb* kcp, uint16_t sid);
void ikcp_setdup(ikcpcb* kcp, uint8_t level);

// Takes the block (message at its read pointer, 106 bytes reserved in front).
int ikcp_send(ikcpcb* kcp, IOBLOCK* blk);
// Takes the block holding one datagram of `size` bytes at its read pointer.
int ikcp_input(ikcpcb* kcp, IOBLOCK* blk, long size);
// The next complete message's block (payload at its read pointer), now the caller's.
IOBLOCK* ikcp_recv(ikcpcb* kcp);
int ikcp_peeksize(const ikcpcb* kcp);
// Largest next message the join in ikcp_recv takes whole, bounded by the room
// of its first fragment's block from that fragment on; -1 when none is queued.
int ikcp_peekroom(const ikcpcb* kcp);

void ikcp_update(ikcpcb* kcp, uint32_t current);
void ikcp_flush(ikcpcb* kcp);
uint32_t ikcp_check(const ikcpcb* kcp, uint32_t current);

int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_interval(ikcpcb* kcp, int interval);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const ikcpcb* kcp);
uint32_t ikcp_getconv(const void* datagram);
int ikcp_checkstate(const ikcpcb* kcp, uint32_t timeout);
void ikcp_drop_queued(ikcpcb* kcp);
void ikcp_print(ikcpcb* kcp);

// Once-a-second retuning; run by ikcp_update, exposed for tests.
void ikcp_adapt(ikcpcb* kcp);
void ikcp_adjust_fast(ikcpcb* kcp);
void ikcp_adjust_delay(ikcpcb* kcp);
void ikcp_adjust_loss(ikcpcb* kcp);

void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace hxproxy::kcpext

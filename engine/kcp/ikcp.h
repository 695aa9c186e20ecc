// The plain KCP engine: the published ARQ protocol with its 24-byte header and
// fragmentation, plus duplicate sending of every datagram and two control
// commands by which the peers announce their duplicate count.
// Plain structures and integer results; one caller thread per control block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kcp/ikcpCommon.h"

namespace hxproxy::kcpplain {

using namespace kcpcommon::numbers;  // commands, probes and log masks

constexpr uint32_t IKCP_OVERHEAD = 24;

constexpr uint8_t IKCP_OPT_DUP = 1;
constexpr uint8_t IKCP_DUP_MAX = 5;

struct IQUEUEHEAD {
    IQUEUEHEAD* next;
    IQUEUEHEAD* prev;
};

struct IKCPSEG {
    IQUEUEHEAD node;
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
    // The payload follows the record in the same allocation.
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

struct IKCPCB;
using ikcpcb = IKCPCB;
using ikcp_output_fn = int (*)(const char* buf, int len, ikcpcb* kcp, void* user);
using ikcp_writelog_fn = void (*)(const char* line, ikcpcb* kcp, void* user);

struct IKCPCB {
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
    IQUEUEHEAD snd_queue;
    IQUEUEHEAD rcv_queue;
    IQUEUEHEAD snd_buf;
    IQUEUEHEAD rcv_buf;
    uint32_t* acklist;  // pairs: sn, ts
    uint32_t ackcount;
    uint32_t ackblock;
    void* user;
    char* buffer;  // 3 x (mtu + 24) bytes
    int fastresend;
    int fastlimit;
    int nocwnd, stream;
    int logmask;
    ikcp_output_fn output;
    ikcp_writelog_fn writelog;
    uint8_t dup;  // copies of every datagram, 1..5
};

ikcpcb* ikcp_create(uint32_t conv, void* user);
void ikcp_release(ikcpcb* kcp);
void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output);
void ikcp_setlog(ikcpcb* kcp, int logmask, ikcp_writelog_fn writelog);

// Message length; -1 nothing queued, -2 message incomplete, -3 buffer too
// small (the message stays). A negative len peeks.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);
void ikcp_update(ikcpcb* kcp, uint32_t current);
uint32_t ikcp_check(const ikcpcb* kcp, uint32_t current);
int ikcp_input(ikcpcb* kcp, const char* data, long size);
void ikcp_flush(ikcpcb* kcp);
int ikcp_peeksize(const ikcpcb* kcp);
int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const ikcpcb* kcp);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_interval(ikcpcb* kcp, int interval);
void ikcp_setdup(ikcpcb* kcp, int count);
uint32_t ikcp_getconv(const void* datagram);
void ikcp_allocator(void* (*new_malloc)(std::size_t), void (*new_free)(void*));
void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace hxproxy::kcpplain

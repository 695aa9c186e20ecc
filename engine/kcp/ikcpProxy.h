// Many extended-KCP streams over one conversation and one datagram path:
// one control block per 16-bit stream id, routed by the id in each
// datagram, with a ready queue that serves streams with data in turn.
#pragma once

#include <cstdint>

#include "engine/kcp/ikcpExt.h"
#include "engine/kcp/kcpHashMap.h"
#include "engine/kcp/kcpQueue.h"

namespace hxproxy::kcpext {

// Streams a container keeps at most, so that a peer cannot make it allocate
// without bound; settable per container.
constexpr uint32_t IKCP_PROXY_MAX_STREAMS = 4096;
// Largest message a stream carries: a block's room behind the reserve.
constexpr int IKCP_PROXY_MAX_MESSAGE = IKCP_BLOCK_ROOM;
// ikcp_recv_proxy: the buffer is smaller than the waiting message, which stays.
constexpr int IKCP_PROXY_BUFFER_TOO_SMALL = -3;

struct ikcp_proxy {
    uint32_t conv;
    uint32_t mtu;
    uint8_t dup;
    uint32_t sndwnd, rcvwnd;
    uint32_t nodelay, interval;
    uint32_t current;
    uint32_t nocwnd, resend;
    void* user;
    uint32_t streamnum;
    uint32_t logmask;
    kcp_chash* streams;
    kcp_queue ready;
    ikcp_output_fn output;
    ikcp_writelog_fn writelog;
    uint32_t maxstreams;
};

ikcp_proxy* ikcp_create_proxy(uint32_t conv, void* user);
void ikcp_release_proxy(ikcp_proxy* proxy);
void ikcp_release_stream_proxy(ikcp_proxy* proxy, uint32_t id);
int ikcp_send_proxy(ikcp_proxy* proxy, const char* buffer, int len, uint32_t id);
int ikcp_input_proxy(ikcp_proxy* proxy, const char* data, long size);
// Length of one message copied into the buffer; -1 when none;
// IKCP_PROXY_BUFFER_TOO_SMALL when the next message does not fit (it stays
// queued). A fragmented message its join cannot hold whole (never more than
// IKCP_PROXY_MAX_MESSAGE) is dropped on the way, with a container log line.
// Id 0 serves the ready queue's streams in turn.
int ikcp_recv_proxy(ikcp_proxy* proxy, char* buffer, int capacity, uint32_t id);
// Size of the next message of that stream, -1 when none.
int ikcp_peeksize_proxy(ikcp_proxy* proxy, uint32_t id);
void ikcp_update_proxy(ikcp_proxy* proxy, uint32_t current);
void ikcp_flush_proxy(ikcp_proxy* proxy, uint32_t id);
void ikcp_drop_queued_proxy(ikcp_proxy* proxy, uint32_t id);
void ikcp_setoutput_proxy(ikcp_proxy* proxy, ikcp_output_fn output);
int ikcp_setmtu_proxy(ikcp_proxy* proxy, int mtu);
int ikcp_wndsize_proxy(ikcp_proxy* proxy, int sndwnd, int rcvwnd);
int ikcp_nodelay_proxy(ikcp_proxy* proxy, int nodelay, int interval, int resend, int nocwnd);
void ikcp_setdup_proxy(ikcp_proxy* proxy, uint8_t level, uint32_t id);
void ikcp_setlog_proxy(ikcp_proxy* proxy, uint32_t id, int mask, ikcp_writelog_fn writelog);
void ikcp_setmaxstreams_proxy(ikcp_proxy* proxy, uint32_t maxstreams);
int ikcp_waitsnd_proxy(ikcp_proxy* proxy);
int ikcp_exception_proxy(ikcp_proxy* proxy);
int ikcp_timeout_proxy(ikcp_proxy* proxy, uint32_t timeout);
// The same, sparing the streams `keep` answers true for.
using ikcp_keep_fn = bool (*)(uint32_t id, void* user);
int ikcp_timeout_proxy(ikcp_proxy* proxy, uint32_t timeout, ikcp_keep_fn keep, void* user);
void ikcp_print_proxy(ikcp_proxy* proxy);
ikcpcb* ikcp_find_stream_proxy(ikcp_proxy* proxy, uint32_t id);

}  // namespace hxproxy::kcpext

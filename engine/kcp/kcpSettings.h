// Plain-value tuning of the KCP engines. The owner of a game's KCP settings
// record fills it in (the duplicate factor from its getDup), so that the
// engines need no configuration types.
#pragma once

#include <cstdint>

#include "engine/kcp/ikcp.h"
#include "engine/kcp/ikcpProxy.h"

namespace hxproxy {

struct KcpTuning {
    int mtu = 1400;
    int sndWnd = 0;  // 0 keeps the engine's default
    int rcvWnd = 0;
    int nodelay = -1;  // negative keeps the engine's value
    int interval = -1;
    int resend = -1;
    int nocwnd = -1;
    // Datagram copies wanted (a game's duplication factor as KcpVO::getDup
    // gives it, 0 = none). The plain engine sends every datagram
    // max(1, min(5, factor)) times; the extended engine turns duplicate
    // sending on for a factor of 2 or more.
    uint32_t dupFactor = 0;
    // Extended engine: duplicate sending on regardless of the factor; its
    // level then follows the measured loss (1 to 3).
    bool adaptiveDup = false;

    // Settings of the KCP client: plain mode and proxy (stream) mode.
    static KcpTuning plainClient() {
        KcpTuning t;
        t.nodelay = 1;
        t.interval = 3;
        t.resend = 1;
        t.nocwnd = 1;
        return t;
    }
    static KcpTuning proxyClient() {
        KcpTuning t;
        t.sndWnd = 512;
        t.rcvWnd = 1024;
        t.nodelay = 1;
        t.interval = 1;
        t.resend = 2;
        t.nocwnd = 1;
        return t;
    }

    bool extendedDupOn() const { return adaptiveDup || dupFactor >= 2; }
};

// Applies the tuning; the results of the engines' setters are ignored the
// way the engines' own callers ignore them (out-of-range values are clamped
// or refused by the engines).
void applyKcpTuning(kcpplain::ikcpcb* kcp, const KcpTuning& tuning);
// Container-wide (streams created later included); duplicate sending, when
// on, is switched on for every stream.
void applyKcpTuning(kcpext::ikcp_proxy* proxy, const KcpTuning& tuning);

}  // namespace hxproxy

#include "engine/kcp/kcpSettings.h"

namespace hxproxy {

void applyKcpTuning(kcpplain::ikcpcb* kcp, const KcpTuning& t) {
    if (!kcp) return;
    kcpplain::ikcp_setmtu(kcp, t.mtu);
    kcpplain::ikcp_wndsize(kcp, t.sndWnd, t.rcvWnd);
    kcpplain::ikcp_nodelay(kcp, t.nodelay, t.interval, t.resend, t.nocwnd);
    // Clamped here rather than cut to its low byte, so that a large factor
    // means the most copies, not one.
    kcpplain::ikcp_setdup(
        kcp, static_cast<int>(t.dupFactor > kcpplain::IKCP_DUP_MAX ? kcpplain::IKCP_DUP_MAX : t.dupFactor));
}

void applyKcpTuning(kcpext::ikcp_proxy* proxy, const KcpTuning& t) {
    if (!proxy) return;
    kcpext::ikcp_setmtu_proxy(proxy, t.mtu);
    kcpext::ikcp_wndsize_proxy(proxy, t.sndWnd, t.rcvWnd);
    // A negative value round-trips through the container's unsigned field
    // and reaches each stream as "keep".
    kcpext::ikcp_nodelay_proxy(proxy, t.nodelay, t.interval, t.resend, t.nocwnd);
    if (t.extendedDupOn()) kcpext::ikcp_setdup_proxy(proxy, 1, 0);
}

}  // namespace hxproxy

// Arbitrary datagrams into both KCP engines: the stream container of the
// extended engine and the plain engine. Input is split into datagrams by a
// leading length byte; each datagram also advances the virtual clock, and
// whatever becomes receivable is drained. Half the datagrams get the
// conversation id forced so that parsing goes past the first check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/kcp/ikcp.h"
#include "engine/kcp/ikcpProxy.h"

namespace {

constexpr uint32_t kConv = 0x01020304;

int sinkExt(const char*, int len, uint32_t, void*) {
    return len < 0 ? -1 : 0;
}
int sinkPlain(const char*, int len, hxproxy::kcpplain::ikcpcb*, void*) {
    return len < 0 ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace x = hxproxy::kcpext;
    namespace p = hxproxy::kcpplain;
    x::ikcp_proxy* proxy = x::ikcp_create_proxy(kConv, nullptr);
    x::ikcp_setoutput_proxy(proxy, sinkExt);
    x::ikcp_nodelay_proxy(proxy, 1, 1, 2, 1);
    x::ikcp_setmaxstreams_proxy(proxy, 64);
    p::ikcpcb* plain = p::ikcp_create(kConv, nullptr);
    p::ikcp_setoutput(plain, sinkPlain);
    p::ikcp_nodelay(plain, 1, 3, 1, 1);

    uint32_t now = 1000;
    x::ikcp_update_proxy(proxy, now);
    p::ikcp_update(plain, now);
    std::vector<char> buf;
    char out[4096];
    std::size_t at = 0;
    int turn = 0;
    while (at < size) {
        const std::size_t len = std::min<std::size_t>(data[at] * 8u + 1u, size - at - 1);
        ++at;
        buf.assign(reinterpret_cast<const char*>(data + at), reinterpret_cast<const char*>(data + at + len));
        at += len;
        if ((turn++ & 1) && buf.size() >= 4) std::memcpy(buf.data(), &kConv, 4);
        x::ikcp_input_proxy(proxy, buf.data(), static_cast<long>(buf.size()));
        p::ikcp_input(plain, buf.data(), static_cast<long>(buf.size()));
        if (!buf.empty()) {
            const uint32_t id = static_cast<uint8_t>(buf[0]) % 8;
            x::ikcp_send_proxy(proxy, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 200)),
                               id);
            p::ikcp_send(plain, buf.data(), static_cast<int>(buf.size()));
        }
        now += 7;
        x::ikcp_update_proxy(proxy, now);
        p::ikcp_update(plain, now);
        while (x::ikcp_recv_proxy(proxy, out, sizeof(out), 0) >= 0) {
        }
        while (p::ikcp_recv(plain, out, sizeof(out)) >= 0) {
        }
        x::ikcp_timeout_proxy(proxy, 60000);
    }
    x::ikcp_release_proxy(proxy);
    p::ikcp_release(plain);
    return 0;
}

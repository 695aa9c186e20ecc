// Datagrams per second from many applications' UDP flows into the stack, each
// flow terminated by its own per-flow pcb: pcbs in the connected-UDP hash
// (one lookup) against stock connected pcbs found by lwIP's linear scan of
// its pcb list, measured in the same run. Each datagram is a whole tun packet
// (pool pbuf, IPv4 input, UDP demultiplexing, receive callback); the order of
// flows is shuffled with a fixed seed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/engine/lwip/lwipTestStack.h"

namespace {

using namespace hxtest::lwip;

struct Counter {
    size_t delivered = 0;
    size_t misdelivered = 0;
    const void* expected = nullptr;
};
Counter g_counter;

void onDatagram(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
    ++(arg == g_counter.expected ? g_counter.delivered : g_counter.misdelivered);
    pbuf_free(p);
}

std::string appAddress(size_t i) {
    return "10." + std::to_string(100 + i / 60000) + "." + std::to_string(i / 250 % 240) + "." +
           std::to_string(1 + i % 250);
}

struct Row {
    double perSecond = 0;
    bool intact = false;
};

Row run(size_t flows, bool hashed, size_t datagrams) {
    TestStack stack;
    if (!stack.up()) return {};
    const ip_addr_t server = ipAddr("8.8.8.8");
    std::vector<struct udp_pcb*> pcbs;
    std::vector<Bytes> packets;
    for (size_t i = 0; i < flows; ++i) {
        struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
        if (hashed) udp_bind_netif_flags(pcb, &stack.nif, 1);
        ip_set_option(pcb, SOF_REUSEADDR);
        udp_bind(pcb, &server, 53);
        const std::string app = appAddress(i);
        const uint16_t port = static_cast<uint16_t>(20000 + i % 40000);
        const ip_addr_t remote = ipAddr(app.c_str());
        udp_connect(pcb, &remote, port);
        pcbs.push_back(pcb);
        udp_recv(pcb, onDatagram, pcb);
        packets.push_back(udp(app.c_str(), port, "8.8.8.8", 53, std::string(64, 'd')));
    }
    std::vector<size_t> order(datagrams);
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, flows - 1);
    for (auto& o : order) o = pick(rng);

    g_counter = {};
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t o : order) {
        g_counter.expected = pcbs[o];
        stack.inject(packets[o]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (auto* pcb : pcbs) udp_remove(pcb);
    stack.down();
    return {static_cast<double>(datagrams) / seconds,
            g_counter.delivered == datagrams && !g_counter.misdelivered};
}

}  // namespace

int main() {
    std::printf(
        "UDP datagrams into per-flow pcbs: connected-UDP hash vs stock connected pcbs (linear scan)\n");
    std::printf("%8s %16s %16s %8s\n", "flows", "hashed dgram/s", "stock dgram/s", "ratio");
    bool intact = true;
    for (size_t flows : {100, 1000, 10000}) {
        const size_t datagrams = flows >= 10000 ? 60000 : 200000;
        const Row h = run(flows, true, datagrams);
        const Row s = run(flows, false, datagrams);
        intact &= h.intact && s.intact;
        std::printf("%8zu %16.0f %16.0f %7.1fx%s\n", flows, h.perSecond, s.perSecond,
                    s.perSecond > 0 ? h.perSecond / s.perSecond : 0.0,
                    h.intact && s.intact ? "" : "  MISDELIVERED");
    }
    return intact ? 0 : 1;
}

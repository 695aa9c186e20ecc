// Arbitrary IPv4 packets into the interface that accepts every destination,
// with the three catch-all pcbs behaving as the engine's do: each new UDP
// source gets a hashed per-flow pcb, each new echo identifier a per-identifier
// raw pcb, each accepted connection echoes what it reads. Every input starts
// the stack afresh and tears it down, which must leave no pcb listed.
//
// Input: records of [control][length hi][length lo][bytes]. Control bits:
// 0x01 make the first byte 0x45, 0x02 set the IP total length to the record's
// length, 0x04 fill in the transport checksum, 0x08 point the destination at
// the interface's own address, 0x10 run the TCP and reassembly timers after,
// 0x20 acknowledge the last TCP segment the stack sent (its initial sequence
// numbers are not the fuzzer's to guess).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/unit/engine/lwip/lwipTestStack.h"

extern "C" {
#include "lwip/ip4_frag.h"
#include "lwip/priv/tcp_priv.h"
}

namespace {

using namespace hxtest::lwip;

constexpr size_t kMaxFlows = 16;

struct Engine {
    TestStack stack;
    struct tcp_pcb* listener = nullptr;
    struct udp_pcb* udpCatchAll = nullptr;
    struct raw_pcb* rawCatchAll = nullptr;
    std::vector<struct udp_pcb*> udpFlows;
    std::vector<struct raw_pcb*> rawFlows;
};

void noUdp(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
    pbuf_free(p);
}

void onUdpCatchAll(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* src, u16_t sport) {
    auto* e = static_cast<Engine*>(arg);
    if (e->udpFlows.size() < kMaxFlows) {
        struct udp_pcb* flow = udp_new_ip_type(IPADDR_TYPE_V4);
        if (flow) {
            e->udpFlows.push_back(flow);
            udp_bind_netif_flags(flow, &e->stack.nif, e->udpFlows.size() % 2);
            ip_set_option(flow, SOF_REUSEADDR);
            const ip_addr_t local = pcb->remote_ip;
            udp_bind(flow, &local, pcb->remote_port);
            udp_connect(flow, src, sport);
            udp_recv(flow, noUdp, nullptr);
            // An answer from the address the application contacted.
            struct pbuf* reply = pbuf_alloc(PBUF_TRANSPORT, 4, PBUF_RAM);
            if (reply) {
                pbuf_take(reply, "pong", 4);
                udp_sendto_if(flow, reply, src, sport, &e->stack.nif);
                pbuf_free(reply);
            }
        }
    }
    pbuf_free(p);
}

u8_t eatRaw(void*, struct raw_pcb*, struct pbuf* p, const ip_addr_t*) {
    pbuf_free(p);
    return 1;
}

u8_t onRawCatchAll(void* arg, struct raw_pcb* pcb, struct pbuf* p, const ip_addr_t* src) {
    auto* e = static_cast<Engine*>(arg);
    if (e->rawFlows.size() < kMaxFlows) {
        struct raw_pcb* flow = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
        if (flow) {
            e->rawFlows.push_back(flow);
            u16_t id = 0;
            if (p->tot_len >= 6) pbuf_copy_partial(p, &id, 2, 4);
            raw_bind_netif_flags(flow, &e->stack.nif, static_cast<int>(e->rawFlows.size() % 3 == 0), id);
            const ip_addr_t local = pcb->remote_ip;
            raw_bind(flow, &local);
            raw_connect(flow, src);
            raw_recv(flow, eatRaw, nullptr);
            struct pbuf* reply = pbuf_clone(PBUF_IP, PBUF_RAM, p);
            if (reply) {
                raw_sendto(flow, reply, src);
                pbuf_free(reply);
            }
        }
    }
    pbuf_free(p);
    return 1;
}

err_t onTcpRecv(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    if (!p) {
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_close(pcb);  // a pcb it cannot close yet is aborted at the end
        return ERR_OK;
    }
    tcp_recved(pcb, p->tot_len);
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    if (!bytes.empty()) tcp_write(pcb, bytes.data(), static_cast<u16_t>(bytes.size()), TCP_WRITE_FLAG_COPY);
    tcp_output(pcb);
    pbuf_free(p);
    return ERR_OK;
}

err_t onAccept(void*, struct tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    tcp_recv(pcb, onTcpRecv);
    return ERR_OK;
}

void up(Engine& e) {
    if (!e.stack.up()) std::abort();
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb || tcp_bind_to_netif(pcb, "ho0") != ERR_OK) std::abort();
    tcp_bind_netif(pcb, &e.stack.nif);
    e.listener = tcp_listen_with_backlog(pcb, 255);
    if (!e.listener) std::abort();
    tcp_accept(e.listener, onAccept);

    e.udpCatchAll = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_netif(e.udpCatchAll, &e.stack.nif);
    if (udp_bind_to_netif(e.udpCatchAll, "ho0") != ERR_OK) std::abort();
    udp_recv(e.udpCatchAll, onUdpCatchAll, &e);

    e.rawCatchAll = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
    raw_bind_netif(e.rawCatchAll, &e.stack.nif);
    if (raw_bind_to_netif(e.rawCatchAll, "ho0") != ERR_OK) std::abort();
    raw_recv(e.rawCatchAll, onRawCatchAll, &e);
}

void down(Engine& e) {
    for (auto* pcb : e.udpFlows) udp_remove(pcb);
    for (auto* pcb : e.rawFlows) raw_remove(pcb);
    tcp_close(e.listener);
    udp_remove(e.udpCatchAll);
    raw_remove(e.rawCatchAll);
    while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    // Fragments still waiting go when the reassembly timer expires them.
    for (int i = 0; i <= IP_REASS_MAXAGE; ++i) ip_reass_tmr();
    e.stack.down();
    if (tcp_bound_pcbs || tcp_listen_pcbs.listen_pcbs || udp_pcbs || udp_hashed_pcbs) std::abort();
}

void fixChecksum(uint8_t* packet, size_t size) {
    const size_t hlen = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (hlen < 20 || size < hlen) return;
    const uint8_t proto = packet[9];
    const size_t at = proto == kTcp ? 16 : proto == kUdp ? 6 : proto == kIcmp ? 2 : 0;
    if (!at || size < hlen + at + 2) return;
    const size_t len = size - hlen;
    uint8_t* t = packet + hlen;
    t[at] = t[at + 1] = 0;
    uint32_t sum = 0;
    if (proto != kIcmp) {
        uint8_t pseudo[12] = {};
        std::memcpy(pseudo, packet + 12, 8);
        pseudo[9] = proto;
        put16(pseudo + 10, static_cast<uint16_t>(len));
        sum = sum16(pseudo, sizeof(pseudo));
    }
    put16(t + at, fold(sum16(t, len, sum)));
}

// The sequence number that acknowledges everything in the last TCP segment
// the stack sent, or the previous value.
uint32_t nextAck(const std::vector<Bytes>& sent, uint32_t previous) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        const Bytes& p = *it;
        if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != kTcp) continue;
        const size_t hlen = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (p.size() < hlen + 20) continue;
        const uint8_t* t = &p[hlen];
        const size_t dataLen = p.size() - hlen - static_cast<size_t>(t[12] >> 4) * 4;
        const uint32_t seq = static_cast<uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
        return seq + static_cast<uint32_t>(dataLen) + ((t[13] & (kSyn | 0x01)) ? 1u : 0u);
    }
    return previous;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Engine e;
    up(e);
    std::vector<uint8_t> packet;
    uint32_t ack = 0;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        const size_t length =
            std::min<size_t>(static_cast<size_t>(data[at + 1] << 8 | data[at + 2]), size - at - 3);
        packet.assign(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (!packet.empty() && (control & 0x01)) packet[0] = 0x45;
        if (packet.size() >= 20) {
            if (control & 0x02) put16(&packet[2], static_cast<uint16_t>(packet.size()));
            if (control & 0x08) {
                const uint32_t own = addr("10.10.10.2");
                std::memcpy(&packet[16], &own, 4);
            }
            const size_t hlen = static_cast<size_t>(packet[0] & 0x0f) * 4;
            if ((control & 0x20) && packet[9] == kTcp && hlen >= 20 && packet.size() >= hlen + 12) {
                for (int i = 0; i < 4; ++i) packet[hlen + 8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
            }
            if (control & 0x04) fixChecksum(packet.data(), packet.size());
        }
        e.stack.inject(packet.data(), packet.size());
        if (control & 0x10) {
            tcp_tmr();
            ip_reass_tmr();
        }
        ack = nextAck(e.stack.sent, ack);
        e.stack.sent.clear();
    }
    down(e);
    return 0;
}

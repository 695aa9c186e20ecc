// Hand-built IPv4 packets and a process-wide lwIP brought up the way the
// engine brings it up: one interface "ho0" that accepts TCP, UDP and ICMP for
// any destination, whose output is captured. Shared by the lwIP tests, the
// fuzz target and the benchmark.
#pragma once

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hxtest::lwip {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kGre = 47;
constexpr uint8_t kUdpLite = 136;

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;

// Network-order address from dotted text.
inline uint32_t addr(const char* dotted) {
    return inet_addr(dotted);
}

inline ip_addr_t ipAddr(const char* dotted) {
    ip_addr_t a;
    IP_ADDR4(&a, 0, 0, 0, 0);
    ip_2_ip4(&a)->addr = addr(dotted);
    return a;
}

inline std::string text(const ip_addr_t* a) {
    return ipaddr_ntoa(a);
}

inline uint32_t sum16(const uint8_t* data, size_t len, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
    return sum;
}

inline uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

inline uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// IPv4 packet around a transport payload; TCP and UDP get their checksums.
// `options` 32-bit words of IP options (NOPs) lengthen the header.
inline Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& payload, int options = 0) {
    const size_t hlen = 20 + 4 * static_cast<size_t>(options);
    Bytes p(hlen + payload.size());
    p[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
    put16(&p[2], static_cast<uint16_t>(p.size()));
    put16(&p[4], 0x1234);
    p[8] = 64;
    p[9] = proto;
    const uint32_t s = addr(src), d = addr(dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    std::memset(&p[20], 1, hlen - 20);
    std::memcpy(&p[hlen], payload.data(), payload.size());
    put16(&p[10], fold(sum16(p.data(), hlen)));

    const size_t csumAt = proto == kTcp ? 16 : proto == kUdp ? 6 : 0;
    if (csumAt && payload.size() >= csumAt + 2) {
        uint8_t pseudo[12] = {};
        std::memcpy(pseudo, &s, 4);
        std::memcpy(pseudo + 4, &d, 4);
        pseudo[9] = proto;
        put16(pseudo + 10, static_cast<uint16_t>(payload.size()));
        uint16_t c = fold(sum16(&p[hlen], payload.size(), sum16(pseudo, sizeof(pseudo))));
        if (proto == kUdp && c == 0) c = 0xffff;
        put16(&p[hlen + csumAt], c);
    }
    return p;
}

inline Bytes tcp(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                 uint32_t seq, uint32_t ack = 0, uint16_t window = 65535) {
    Bytes t(20);
    put16(&t[0], sport);
    put16(&t[2], dport);
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    t[12] = 5 << 4;
    t[13] = flags;
    put16(&t[14], window);
    return ipv4(src, dst, kTcp, t);
}

inline Bytes udp(const char* src, uint16_t sport, const char* dst, uint16_t dport, const std::string& data,
                 uint8_t proto = kUdp) {
    Bytes u(8 + data.size());
    put16(&u[0], sport);
    put16(&u[2], dport);
    put16(&u[4], static_cast<uint16_t>(u.size()));
    std::memcpy(&u[8], data.data(), data.size());
    return ipv4(src, dst, proto, u);
}

// ICMP echo request; `id` and `seq` are written big-endian as on the wire.
inline Bytes echo(const char* src, const char* dst, uint16_t id, uint16_t seq = 1, int options = 0) {
    Bytes m = {8, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    put16(&m[4], id);
    put16(&m[6], seq);
    put16(&m[2], fold(sum16(m.data(), m.size())));
    return ipv4(src, dst, kIcmp, m, options);
}

inline Bytes ipv6Packet() {
    Bytes p(40 + 8);
    p[0] = 0x60;
    put16(&p[4], 8);
    p[6] = kUdp;
    p[7] = 64;
    return p;
}

inline std::string payloadText(const struct pbuf* p) {
    std::string s(p->tot_len, '\0');
    pbuf_copy_partial(p, s.data(), p->tot_len, 0);
    return s;
}

// The process's lwIP with the engine's interface and the captured output.
class TestStack {
public:
    struct netif nif {};
    std::vector<Bytes> sent;

    // lwip_init runs at every start, as the engine does it.
    bool up(const char* address = "10.10.10.2") {
        lwip_init();
        nif = {};
        const ip4_addr_t a{addr(address)}, mask{addr("255.255.255.0")}, gw{0};
        if (!netif_add(&nif, &a, &mask, &gw, this, &TestStack::init, ip_input)) return false;
        netif_set_up(&nif);
        netif_set_link_up(&nif);
        netif_set_accept_any_tcp(&nif, 1);
        netif_set_accept_any_udp(&nif, 1);
        netif_set_accept_any_icmp(&nif, 1);
        netif_set_default(&nif);
        return true;
    }

    void down() {
        netif_remove(&nif);
        nif = {};
    }

    // Feeds one packet as the tun device would; the result is the input
    // function's, and a refused packet is freed here as the engine does.
    err_t inject(const uint8_t* data, size_t size) {
        struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size), PBUF_POOL);
        if (!p) return ERR_MEM;
        if (pbuf_take(p, data, static_cast<u16_t>(size)) != ERR_OK) {
            pbuf_free(p);
            return ERR_BUF;
        }
        const err_t rc = nif.input(p, &nif);
        if (rc != ERR_OK) pbuf_free(p);
        return rc;
    }
    err_t inject(const Bytes& packet) { return inject(packet.data(), packet.size()); }

private:
    static err_t capture(struct netif* n, struct pbuf* p) {
        auto* self = static_cast<TestStack*>(n->state);
        Bytes bytes(p->tot_len);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        self->sent.push_back(std::move(bytes));
        return ERR_OK;
    }
    static err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return capture(n, p); }
    static err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return capture(n, p); }
    static err_t init(struct netif* n) {
        n->name[0] = 'h';
        n->name[1] = 'o';
        n->mtu = 1500;
        n->output = output4;
        n->output_ip6 = output6;
        return ERR_OK;
    }
};

}  // namespace hxtest::lwip

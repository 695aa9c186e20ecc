// Brings our lwIP build up with one interface and feeds it a packet: proves
// the options, arch headers and library link, before the engine's stack exists.
#include <gtest/gtest.h>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
}

#include <cstring>
#include <vector>

namespace {

std::vector<std::vector<uint8_t>> g_sent;

err_t captureOutput(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    g_sent.push_back(std::move(bytes));
    return ERR_OK;
}

err_t netifInit(struct netif* nif) {
    nif->name[0] = 't';
    nif->name[1] = 'u';
    nif->mtu = 1500;
    nif->output = captureOutput;
    return ERR_OK;
}

uint16_t checksum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (len & 1) sum += data[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

TEST(LwipStack, AnswersEchoRequestOnItsInterface) {
    static bool initialised = false;
    if (!initialised) lwip_init();
    initialised = true;

    struct netif nif {};
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 10, 1, 0, 1);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 10, 1, 0, 254);
    ASSERT_NE(netif_add(&nif, &addr, &mask, &gw, nullptr, netifInit, ip_input), nullptr);
    netif_set_up(&nif);
    netif_set_link_up(&nif);

    // 10.1.0.2 -> 10.1.0.1 ICMP echo request, id 0x1234, seq 1, 4 bytes payload.
    uint8_t packet[32] = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 1, 0, 0, 10, 1, 0, 2, 10, 1, 0, 1,
                          8,    0, 0, 0,  0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    uint16_t ipSum = checksum(packet, 20);
    packet[10] = ipSum >> 8;
    packet[11] = ipSum & 0xff;
    uint16_t icmpSum = checksum(packet + 20, 12);
    packet[22] = icmpSum >> 8;
    packet[23] = icmpSum & 0xff;

    g_sent.clear();
    struct pbuf* p = pbuf_alloc(PBUF_RAW, sizeof(packet), PBUF_POOL);
    ASSERT_NE(p, nullptr);
    pbuf_take(p, packet, sizeof(packet));
    EXPECT_EQ(nif.input(p, &nif), ERR_OK);
    sys_check_timeouts();

    ASSERT_EQ(g_sent.size(), 1u);
    const auto& reply = g_sent[0];
    ASSERT_EQ(reply.size(), sizeof(packet));
    EXPECT_EQ(reply[9], 1);                                  // ICMP
    EXPECT_EQ(std::memcmp(&reply[12], &packet[16], 4), 0);  // source is our address
    EXPECT_EQ(std::memcmp(&reply[16], &packet[12], 4), 0);  // back to the sender
    EXPECT_EQ(reply[20], 0);                                 // echo reply
    EXPECT_EQ(std::memcmp(&reply[24], &packet[24], 8), 0);  // id, seq and payload kept
    netif_remove(&nif);
}

}  // namespace

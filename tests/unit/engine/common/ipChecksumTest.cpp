// IPv4, TCP, UDP and ICMP checksums recomputed in place and adjusted for one
// changed field, against packets whose sums were built independently.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "engine/common/ipChecksum.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"

namespace {

using namespace hxtest::lwip;

// The builders write correct sums. Each case overwrites the header sum (bytes 10-11) and the
// transport sum with 0xee, and recomputing must restore the builder's exact bytes.
TEST(IpChecksumTest, RecomputesWhatTheBuildersWrote) {
    struct Case {
        const char* name;
        Bytes packet;
        size_t transportSum;  // offset of the transport checksum in the packet
    };
    // The transport sum sits at offset 16 in TCP, 6 in UDP and 2 in ICMP. The ICMP packet carries
    // IP options, so its header is 28 bytes.
    const std::vector<Case> cases = {
        {"tcp", tcp("10.10.10.2", 40000, "198.51.100.7", 443, kSyn | kAck, 7, 9), 20 + 16},
        {"udp", udp("10.10.10.2", 5353, "203.0.113.5", 53, "query bytes, odd"), 20 + 6},
        {"icmp with options", echo("10.10.10.2", "10.10.10.1", 77, 3, 2), 28 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = c.packet;
        packet[10] = packet[11] = 0xee;
        packet[c.transportSum] = packet[c.transportSum + 1] = 0xee;
        ASSERT_TRUE(hxproxy::updateIpv4Checksums(packet.data(), packet.size()));
        EXPECT_EQ(packet, c.packet);
    }
}

// Each packet is refused for a different reason: a total length one byte past the buffer, a
// header-length nibble of 3 (below the minimum of 5 words), or 12 TCP bytes, fewer than a TCP
// header. Every refused packet must come back byte for byte unchanged.
TEST(IpChecksumTest, RefusesWhatIsNotAWholePacketAndLeavesItAlone) {
    Bytes shortTotal = udp("10.10.10.2", 1, "10.10.10.3", 2, "abc");
    put16(&shortTotal[2], static_cast<uint16_t>(shortTotal.size() + 1));
    Bytes badHeader = udp("10.10.10.2", 1, "10.10.10.3", 2, "abc");
    badHeader[0] = 0x43;
    Bytes cutTcp = ipv4("10.10.10.2", "10.10.10.3", kTcp, Bytes(12, 0));
    for (Bytes* packet : {&shortTotal, &badHeader, &cutTcp}) {
        const Bytes before = *packet;
        EXPECT_FALSE(hxproxy::updateIpv4Checksums(packet->data(), packet->size()));
        EXPECT_EQ(*packet, before);
    }
    // IPv6 input and a null, zero-length buffer are refused as well.
    Bytes ipv6 = ipv6Packet();
    EXPECT_FALSE(hxproxy::updateIpv4Checksums(ipv6.data(), ipv6.size()));
    EXPECT_FALSE(hxproxy::updateIpv4Checksums(nullptr, 0));
}

TEST(IpChecksumTest, FragmentsGetTheHeaderSumAndUdpWithoutSumKeepsNone) {
    Bytes fragment = udp("10.10.10.2", 1, "10.10.10.3", 2, "abcdef");
    // 0x20 in byte 6 sets more-fragments. Only the header sum is rewritten and the transport bytes
    // stay untouched; a valid header folds to zero.
    fragment[6] = 0x20;  // more fragments
    const Bytes transport(fragment.begin() + 20, fragment.end());
    ASSERT_TRUE(hxproxy::updateIpv4Checksums(fragment.data(), fragment.size()));
    EXPECT_EQ(fold(sum16(fragment.data(), 20)), 0);
    EXPECT_EQ(Bytes(fragment.begin() + 20, fragment.end()), transport);

    Bytes unsummed = udp("10.10.10.2", 1, "10.10.10.3", 2, "abcdef");
    // A zero UDP sum means none was sent, and it stays zero rather than being filled in.
    unsummed[26] = unsummed[27] = 0;
    ASSERT_TRUE(hxproxy::updateIpv4Checksums(unsummed.data(), unsummed.size()));
    EXPECT_EQ(unsummed[26], 0);
    EXPECT_EQ(unsummed[27], 0);
}

TEST(IpChecksumTest, AdjustingForANewAddressMatchesARecompute) {
    Bytes packet = tcp("10.10.10.2", 40000, "198.51.100.7", 443, kAck, 100, 200);
    uint32_t before = 0;
    // Bytes 16-19 hold the destination address, which both the header sum and the TCP
    // pseudo-header sum cover.
    std::memcpy(&before, &packet[16], 4);
    const uint32_t after = addr("10.10.10.9");
    uint16_t headerSum = 0, tcpSum = 0;
    std::memcpy(&headerSum, &packet[10], 2);
    std::memcpy(&tcpSum, &packet[36], 2);
    // Both sums are updated incrementally from the old and new address in host order. The result
    // must equal a full recompute.
    headerSum = hxproxy::adjustChecksum32(headerSum, ntohl(before), ntohl(after));
    tcpSum = hxproxy::adjustChecksum32(tcpSum, ntohl(before), ntohl(after));
    std::memcpy(&packet[16], &after, 4);
    std::memcpy(&packet[10], &headerSum, 2);
    std::memcpy(&packet[36], &tcpSum, 2);

    Bytes recomputed = packet;
    ASSERT_TRUE(hxproxy::updateIpv4Checksums(recomputed.data(), recomputed.size()));
    EXPECT_EQ(packet, recomputed);
}

}  // namespace

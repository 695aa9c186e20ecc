// The tun redirect's packet rewrite: both directions with their checksums,
// the port table, what is refused untouched and what is dropped.
#include <gtest/gtest.h>

#include <random>

#include "engine/common/ipChecksum.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/redirect/tunRedirectManager.h"
#include "platform/netif/netif.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/redirect/tcpPacket.h"

namespace hxtest {
namespace {

// This port is given to initial. Forward packets get it as their destination port, and the
// listener's answers carry it as their source port.
constexpr uint16_t kListenPort = 40123;

// This is the time the manager's injected clock reports. Tests move it forward to let closed flows
// expire, and SetUp puts it back to 1000 because it outlives each test.
uint32_t s_now = 1000;

class TunRedirectManagerTest : public LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        s_now = 1000;
        // The lambda reads the global directly, so later changes to s_now reach the manager
        // without calling setClock again.
        manager.setClock([] { return s_now; });
        ASSERT_TRUE(manager.initial(7, kListenPort, "10.10.10.2", "10.10.10.1"));
    }

    // The packet after handleInput, and its answer.
    Bytes handle(const Bytes& in, bool& taken) {
        // The manager works on this buffer in place, so the returned bytes are the rewritten
        // packet, or empty if it was dropped. taken reports whether handleInput claimed the
        // packet.
        hxproxy::BufferPtr buffer = packetBuffer(in);
        taken = manager.handleInput(buffer);
        return bytesOf(buffer);
    }
    // If the packet was not taken, the test is marked failed but the bytes are still returned, so
    // later checks still run.
    Bytes handleTaken(const Bytes& in) {
        bool taken = false;
        Bytes out = handle(in, taken);
        EXPECT_TRUE(taken);
        return out;
    }

    // The listener's answer to an application's port.
    static TcpPacket fromListener(uint16_t applicationPort) {
        TcpPacket answer;
        answer.source = ipv4("10.10.10.2");
        answer.sourcePort = kListenPort;
        answer.destination = ipv4("10.10.10.1");
        answer.destinationPort = applicationPort;
        answer.flags = 0x12;  // SYN|ACK
        return answer;
    }

    hxproxy::TunRedirectManager manager;
};

TEST_F(TunRedirectManagerTest, SynGoesToTheListenerAndTheAnswerComesFromTheServer) {
    TcpPacket syn;
    syn.destination = ipv4("192.0.2.80");
    const Bytes out = handleTaken(syn.build());
    // The forward rewrite swaps in the configured addresses and the listener's port but keeps the
    // program's source port. The checksums must still verify after the change.
    EXPECT_EQ(get32(out, 12), ipv4("10.10.10.1"));
    EXPECT_EQ(get32(out, 16), ipv4("10.10.10.2"));
    EXPECT_EQ(get16(out, 20), 50000);
    EXPECT_EQ(get16(out, 22), kListenPort);
    EXPECT_TRUE(checksumsValid(out));
    EXPECT_EQ(countExact("insert src port:50000, dst:192.0.2.80:443"), 1u);

    // The source port is the key to the original destination, which comes back tagged "tunnel"
    // with protocol 6.
    auto endpoint = manager.getEndPointBySport(50000);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->getAddressString(), "192.0.2.80");
    EXPECT_EQ(endpoint->getPort(), 443);
    EXPECT_EQ(endpoint->getProtocol(), 6);
    EXPECT_EQ(endpoint->getEndPointType(), "tunnel");

    // The reverse rewrite puts back the real server as the source and the program's port as the
    // destination.
    const Bytes back = handleTaken(fromListener(50000).build());
    EXPECT_EQ(get32(back, 12), ipv4("192.0.2.80"));
    EXPECT_EQ(get32(back, 16), ipv4("10.10.10.2"));
    EXPECT_EQ(get16(back, 20), 443);
    EXPECT_EQ(get16(back, 22), 50000);
    EXPECT_TRUE(checksumsValid(back));
}

TEST_F(TunRedirectManagerTest, AReusedPortFollowsItsNewDestinationOnceTheOldFlowIsGone) {
    TcpPacket first;
    handleTaken(first.build());
    auto before = manager.getEndPointBySport(50000);

    // Same four ports and addresses, now with ACK set. This must reuse the entry, not log an
    // insert or an update.
    TcpPacket again = first;
    again.flags = 0x10;
    handleTaken(again.build());
    EXPECT_EQ(manager.getEndPointBySport(50000), before) << "the same destination keeps its entry";
    // count matches insert lines and update lines alike, so 1 means only the first insert was
    // logged.
    EXPECT_EQ(count("src port:50000"), 1u);

    // Both ends close; the listener's side waits out its TIME_WAIT.
    TcpPacket fin = first;
    // 0x11 is FIN|ACK. A FIN is sent each way so that both ends are closed.
    fin.flags = 0x11;
    handleTaken(fin.build());
    TcpPacket finBack = fromListener(50000);
    finBack.flags = 0x11;
    handleTaken(finBack.build());
    // Moves the clock 70 units on. The rest of the test needs this to be past the time the manager
    // keeps the closed flow.
    s_now += 70;

    TcpPacket other;
    other.destination = ipv4("198.51.100.9");
    other.destinationPort = 80;
    // A new destination from the same port now reuses port 50000 and logs an update, not an
    // insert.
    const Bytes out = handleTaken(other.build());
    EXPECT_EQ(get16(out, 20), 50000);
    EXPECT_EQ(countExact("update src port:50000, dst:198.51.100.9:80"), 1u);
    EXPECT_EQ(manager.getEndPointBySport(50000)->toString(), "198.51.100.9:80");

    const Bytes back = handleTaken(fromListener(50000).build());
    EXPECT_EQ(get32(back, 12), ipv4("198.51.100.9"));
    EXPECT_EQ(get16(back, 20), 80);
    // No entry was ever made for port 50001.
    EXPECT_FALSE(manager.getEndPointBySport(50001));
}

// A program may open a second connection from a port whose first one is
// still alive (or whose listener side is in TIME_WAIT): each keeps its own
// way to the listener and back.
TEST_F(TunRedirectManagerTest, TwoFlowsFromOnePortEachKeepTheirWay) {
    TcpPacket first;
    const Bytes firstOut = handleTaken(first.build());
    TcpPacket second;
    second.destination = ipv4("198.51.100.9");
    second.destinationPort = 80;
    const Bytes secondOut = handleTaken(second.build());
    // The manager gives the second flow a different source port, so the listener sees two separate
    // connections.
    const uint16_t substitute = get16(secondOut, 20);
    EXPECT_EQ(get16(firstOut, 20), 50000);
    EXPECT_NE(substitute, 50000);
    EXPECT_TRUE(checksumsValid(secondOut));
    EXPECT_EQ(manager.getEndPointBySport(substitute)->toString(), "198.51.100.9:80");
    EXPECT_EQ(manager.getEndPointBySport(50000)->toString(), "192.0.2.80:443");

    // Later packets of each flow find their own port again.
    TcpPacket secondData = second;
    secondData.flags = 0x18;
    // Later packets of each flow are matched by their original addresses and ports, so each gets
    // the same port it got first.
    EXPECT_EQ(get16(handleTaken(secondData.build()), 20), substitute);
    TcpPacket firstData = first;
    firstData.flags = 0x18;
    EXPECT_EQ(get16(handleTaken(firstData.build()), 20), 50000);

    const Bytes back = handleTaken(fromListener(substitute).build());
    EXPECT_EQ(get32(back, 12), ipv4("198.51.100.9"));
    EXPECT_EQ(get16(back, 20), 80);
    // The reverse rewrite maps the substitute port back to the program's port 50000.
    EXPECT_EQ(get16(back, 22), 50000) << "the program's own port again";
    EXPECT_TRUE(checksumsValid(back));
    const Bytes firstBack = handleTaken(fromListener(50000).build());
    EXPECT_EQ(get32(firstBack, 12), ipv4("192.0.2.80"));
}

// The same ports again after the flow ended: a new SYN must not meet the
// listener's TIME_WAIT of the old one.
TEST_F(TunRedirectManagerTest, ANewConnectionOnTheSamePortsGetsAFreshWay) {
    TcpPacket syn;
    handleTaken(syn.build());
    TcpPacket reset = syn;
    // 0x04 is RST. It ends the flow, but the same addresses and ports sent again must still get a
    // new port.
    reset.flags = 0x04;
    handleTaken(reset.build());
    const Bytes again = handleTaken(syn.build());
    const uint16_t fresh = get16(again, 20);
    EXPECT_NE(fresh, 50000);
    // Offset 22 is the destination port of the rewritten answer: the fresh port maps back to
    // 50000.
    EXPECT_EQ(get16(handleTaken(fromListener(fresh).build()), 22), 50000);
    TcpPacket data = syn;
    data.flags = 0x10;
    EXPECT_EQ(get16(handleTaken(data.build()), 20), fresh);
}

TEST_F(TunRedirectManagerTest, AnAnswerToAnUnknownPortStaysAsItWasAndIsLoggedOnceASecond) {
    const Bytes answer = fromListener(50999).build();
    // A taken but unmatched answer comes back byte for byte. Both calls happen at the same clock
    // value, so the second log line is suppressed.
    EXPECT_EQ(handleTaken(answer), answer);
    EXPECT_EQ(handleTaken(answer), answer);
    EXPECT_EQ(count("Failed to find the destination port in the map, srcport:50999."), 1u);
}

TEST_F(TunRedirectManagerTest, OtherProtocolsAndVersionsAreLeftUntouched) {
    // These packets are built as TCP and only the protocol byte is changed afterwards. They are
    // refused even though their stored checksums no longer match.
    Bytes udp = TcpPacket().build();
    udp[9] = 17;
    Bytes icmp = TcpPacket().build();
    icmp[9] = 1;
    // The 60 bytes are enough for any header, so only the version nibble 6 causes the refusal.
    Bytes ipv6(60, 0);
    ipv6[0] = 0x60;
    ipv6[6] = 6;  // next header TCP
    // Only 3 bytes with version 4: this packet is refused untaken, while the 16-byte truncated
    // header further down is dropped.
    const Bytes tiny{0x45, 0, 0};
    for (const Bytes* packet : std::initializer_list<const Bytes*>{&udp, &icmp, &ipv6, &tiny}) {
        // taken starts true, so the check below proves that handleInput cleared it.
        bool taken = true;
        EXPECT_EQ(handle(*packet, taken), *packet);
        EXPECT_FALSE(taken);
    }
}

TEST_F(TunRedirectManagerTest, MalformedPacketsFragmentsAndForeignSourcesAreDropped) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        size_t keep;  // bytes handed over; 0 = all
    };
    const Case cases[] = {
        {"truncated header", [](Bytes&) {}, 16},
        {"truncated segment", [](Bytes&) {}, 30},
        {"header length 4", [](Bytes& p) { p[0] = 0x44; }, 0},
        {"header and TCP past the total length",
         [](Bytes& p) {
             p[0] = 0x4f;
             p[3] = 72;
         },
         0},
        {"total length below header and TCP", [](Bytes& p) { p[3] = 36; }, 0},
        {"total length beyond the buffer", [](Bytes& p) { p[3] = static_cast<uint8_t>(p[3] + 1); }, 0},
        {"more fragments", [](Bytes& p) { p[6] = 0x20; }, 0},
        {"fragment offset", [](Bytes& p) { p[7] = 0x08; }, 0},
        {"foreign source", [](Bytes& p) { p[15] = 9; }, 0},
    };
    // This mirrors droppedPackets, which is cumulative, so each case must add exactly one drop.
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPacket packet;
        packet.payload = Bytes(40, 'x');
        Bytes bytes = packet.build();
        c.damage(bytes);
        if (c.keep) bytes.resize(c.keep);
        bool taken = false;
        // A dropped packet comes back empty but is still reported as taken.
        EXPECT_TRUE(handle(bytes, taken).empty());
        EXPECT_TRUE(taken);
        EXPECT_EQ(manager.droppedPackets(), ++dropped);
    }
    // Dropped packets must leave no entry in the port table.
    EXPECT_FALSE(manager.getEndPointBySport(50000)) << "nothing dropped was recorded";
}

TEST_F(TunRedirectManagerTest, OptionsAndOddSegmentsKeepValidChecksums) {
    TcpPacket packet;
    // Eight option bytes give a 28-byte IP header. The 3-byte payload makes the segment 23 bytes,
    // an odd length for the checksum.
    packet.options = {0x01, 0x01, 0x01, 0x00, 0x94, 0x04, 0x00, 0x00};  // NOPs, end, router alert
    packet.payload = Bytes{'o', 'd', 'd'};
    const Bytes out = handleTaken(packet.build());
    EXPECT_EQ(get16(out, 28), 50000) << "ports are read after the options";
    EXPECT_EQ(get16(out, 30), kListenPort);
    EXPECT_TRUE(checksumsValid(out));
    // The payload starts at 28 + 20 = 48 and must pass through unchanged.
    EXPECT_EQ(Bytes(out.begin() + 48, out.end()), packet.payload);
}

// The adjusted checksums equal a whole recomputation (up to the two forms of
// zero) over random packets in both directions.
TEST_F(TunRedirectManagerTest, AdjustedChecksumsMatchAWholeRecomputation) {
    // A fixed seed makes the 500 rounds the same on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(48);
    for (int round = 0; round < 500; ++round) {
        TcpPacket packet;
        packet.sourcePort = static_cast<uint16_t>(1024 + random() % 60000);
        // A source port equal to the listener's port is left out of the rounds.
        if (packet.sourcePort == kListenPort) continue;
        packet.destination = random();
        packet.destinationPort = static_cast<uint16_t>(random());
        // Payload lengths run from 0 to 1499, so both odd and even segment lengths are covered.
        packet.payload.resize(random() % 1500);
        for (auto& b : packet.payload) b = static_cast<uint8_t>(random());
        // The forward pass records the port it was given, and the reverse pass addresses the
        // listener's answer to that port.
        uint16_t natPort = 0;
        for (bool forward : {true, false}) {
            const Bytes in = forward ? packet.build() : [&] {
                TcpPacket answer = fromListener(natPort);
                answer.payload = packet.payload;
                return answer.build();
            }();
            const Bytes out = handleTaken(in);
            if (forward) natPort = get16(out, 20);
            Bytes whole = out;
            // whole is the output with both checksums recomputed by updateIpv4Checksums. It is the
            // reference for the incrementally adjusted sums.
            hxproxy::updateIpv4Checksums(whole.data(), whole.size());
            // The TCP checksum offset: a 20-byte IP header with no options, plus 16.
            const size_t tcpSum = 20 + 16;
            for (size_t at : {size_t(10), tcpSum}) {
                const uint16_t adjusted = get16(out, at), recomputed = get16(whole, at);
                // The check accepts equal values or bitwise complements, which covers 0x0000
                // against 0xffff. checksumsValid then confirms the packet verifies either way.
                EXPECT_TRUE(adjusted == recomputed || (adjusted ^ recomputed) == 0xffff)
                    << "round " << round << " at " << at;
            }
            EXPECT_TRUE(checksumsValid(out));
        }
    }
}

TEST_F(TunRedirectManagerTest, NothingIsTakenBeforeInitialOrAfterDeInitial) {
    hxproxy::TunRedirectManager fresh;
    const Bytes syn = TcpPacket().build();
    hxproxy::BufferPtr buffer = packetBuffer(syn);
    // A manager that was never initialised neither takes nor changes a packet.
    EXPECT_FALSE(fresh.handleInput(buffer));
    EXPECT_EQ(bytesOf(buffer), syn);

    handleTaken(syn);
    ASSERT_TRUE(manager.getEndPointBySport(50000));
    // deInitial stops the manager taking packets and clears the table filled just above.
    manager.deInitial();
    bool taken = true;
    EXPECT_EQ(handle(syn, taken), syn);
    EXPECT_FALSE(taken);
    EXPECT_FALSE(manager.getEndPointBySport(50000));
}

// A start over forgets every flow, the moved ones too: the ports and the
// destinations of the run before must not leak into the next.
TEST_F(TunRedirectManagerTest, AStartOverForgetsEveryFlow) {
    // Starting over is tried both ways: initial on a running manager, and deInitial followed by
    // initial.
    for (const bool viaDeInitial : {false, true}) {
        SCOPED_TRACE(viaDeInitial ? "deInitial, then initial" : "initial again");
        ASSERT_TRUE(manager.initial(7, kListenPort, "10.10.10.2", "10.10.10.1"));
        TcpPacket first;
        handleTaken(first.build());
        TcpPacket second;
        second.destination = ipv4("198.51.100.9");
        second.destinationPort = 80;
        // The second flow from port 50000 gets a substitute, which must not survive the
        // start-over.
        const uint16_t substitute = get16(handleTaken(second.build()), 20);
        ASSERT_NE(substitute, 50000);

        if (viaDeInitial) {
            manager.deInitial();
            EXPECT_FALSE(manager.getEndPointBySport(substitute));
        }
        ASSERT_TRUE(manager.initial(7, kListenPort, "10.10.10.2", "10.10.10.1"));
        EXPECT_FALSE(manager.getEndPointBySport(50000));
        EXPECT_FALSE(manager.getEndPointBySport(substitute));
        const Bytes unknown = fromListener(substitute).build();
        // An answer to the old substitute port is taken but no longer matches, so it comes back
        // unchanged.
        EXPECT_EQ(handleTaken(unknown), unknown);

        // The second destination first this time: it keeps the program's port.
        EXPECT_EQ(get16(handleTaken(second.build()), 20), 50000);
        EXPECT_EQ(manager.getEndPointBySport(50000)->toString(), "198.51.100.9:80");
        EXPECT_EQ(get16(handleTaken(first.build()), 20), substitute) << "handed out from the first port again";
    }
}

TEST_F(TunRedirectManagerTest, InitialRefusesAddressesThatAreNotIpv4) {
    hxproxy::TunRedirectManager other;
    // A three-part address, an octet above 255, IPv6 text and listen port 0 are each refused.
    // Refusal leaves the manager uninitialised.
    EXPECT_FALSE(other.initial(7, kListenPort, "10.10.10.2", "10.10.10"));
    EXPECT_FALSE(other.initial(7, kListenPort, "10.10.10.2", "256.1.1.1"));
    EXPECT_FALSE(other.initial(7, kListenPort, "fe80::1", "10.10.10.1"));
    EXPECT_FALSE(other.initial(7, 0, "10.10.10.2", "10.10.10.1"));
    EXPECT_FALSE(other.isInitialized());
    // The defaults of the tun settings.
    EXPECT_TRUE(other.initial(7, kListenPort));
}

TEST(InterfaceOfAddress, FindsTheInterfaceHoldingAnAddress) {
    // The function returns the name of the interface holding the address. It returns an empty
    // string when no interface has it or the text does not parse.
    EXPECT_EQ(hxplatform::netif::interfaceOfAddress("127.0.0.1"), "lo");
    EXPECT_EQ(hxplatform::netif::interfaceOfAddress("192.0.2.254"), "");
    EXPECT_EQ(hxplatform::netif::interfaceOfAddress("not an address"), "");
}

// The VPN mode's routine: both ranges in memory order, an odd byte of the
// first ignored, one of the second padded; stored without a swap.
TEST(GetChecksum, SumsTwoRangesAsTheVpnNatDoes) {
    // The pseudo-header: two addresses, a zero byte, protocol 6 and length 21, which is the
    // segment's size. It is 12 bytes long, an even count, so joining the two ranges keeps the
    // segment's words aligned.
    const Bytes pseudo = {10, 10, 10, 1, 10, 10, 10, 2, 0, 6, 0, 21};
    const Bytes segment = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xed, 0xcb,
                           0xa9, 0x87, 0x65, 0x43, 0x21, 0x00, 0x00, 0x11, 0x22, 0x33};
    Bytes joined = pseudo;
    joined.insert(joined.end(), segment.begin(), segment.end());
    // internetChecksum returns the sum in host order, and htons turns it into the memory order
    // GetChecksum stores.
    const uint16_t expected = htons(hxproxy::internetChecksum(joined.data(), joined.size()));
    EXPECT_EQ(hxproxy::GetChecksum(pseudo.data(), uint16_t(pseudo.size()), segment.data(),
                                   uint16_t(segment.size())),
              expected);

    const Bytes odd = {0xff, 0x01, 0xee};
    const Bytes even = {0xff, 0x01};
    // The odd first range ends in 0xee, which is ignored, so it sums the same as the two-byte
    // range.
    EXPECT_EQ(hxproxy::GetChecksum(odd.data(), 3, nullptr, 0),
              hxproxy::GetChecksum(even.data(), 2, nullptr, 0));
    // An odd second range is padded with zero, so it matches internetChecksum over the same 3
    // bytes after the swap.
    EXPECT_EQ(hxproxy::GetChecksum(nullptr, 0, odd.data(), 3),
              htons(hxproxy::internetChecksum(odd.data(), odd.size())));
}

}  // namespace
}  // namespace hxtest

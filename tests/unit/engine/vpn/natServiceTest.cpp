// The NAT: UDP, TCP and ICMP flows both ways, port search, idle take-over and
// sweeping, the fallback by local endpoint, fragments, and unreadable input.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/vpn/natService.h"
#include "tests/unit/engine/vpn/vpnPackets.h"

namespace {

using hxproxy::NATService;
using hxtest::vpn::addr;
using hxtest::vpn::addrText;
using hxtest::vpn::checksumsValid;
using hxtest::vpn::makePacket;
using hxtest::vpn::PacketSpec;
using hxtest::vpn::port;
using Upload = NATService::Upload;

// Each test runs on a manual clock, so idle limits pass only through advanceMs. The NAT rewrites
// uploads to the tunnel address 10.8.0.2.
class NatServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hxproxy::AsioClock::setManual(true);
        nat = NATService::create(io);
        nat->setSourceAddress(addr("10.8.0.2"));
    }
    void TearDown() override {
        // The NAT is released before io.poll() runs whatever is ready on the context, and only
        // then does the clock return to automatic.
        nat.reset();
        io.poll();
        hxproxy::AsioClock::setManual(false);
    }
    // The clock counts 1024 ticks per second: 180000 ms becomes 180000 * 1024 / 1000 = 184320
    // ticks.
    static void advanceMs(int64_t ms) { hxproxy::AsioClock::advance(hxproxy::TimeType(ms * 1024 / 1000)); }

    // Both helpers rewrite the vector in place; p must hold the whole packet, since its size is
    // passed as the length.
    Upload up(std::vector<uint8_t>& p) { return nat->ModifyUpload(p.data(), uint32_t(p.size()), 1); }
    bool down(std::vector<uint8_t>& p) { return nat->ModifyDownload(p.data(), uint32_t(p.size())); }

    // The answer a remote sends to what left.
    static std::vector<uint8_t> answer(const std::vector<uint8_t>& sent, uint8_t protocol = 17) {
        // The reply swaps addresses (IPv4 bytes 12 and 16) and ports (bytes 20 and 22). For ICMP
        // it keeps the identifier and sequence at bytes 24 and 26, and uses type 0, the echo
        // reply. src and dst must outlive makePacket because only their c_str() pointers are
        // stored.
        PacketSpec s;
        s.protocol = protocol;
        const std::string src = addrText(&sent[16]), dst = addrText(&sent[12]);
        s.source = src.c_str();
        s.destination = dst.c_str();
        if (protocol == 1) {
            s.icmpType = 0;
            s.sourcePort = port(sent.data(), 24);
            s.destinationPort = port(sent.data(), 26);
        } else {
            s.sourcePort = port(sent.data(), 22);
            s.destinationPort = port(sent.data(), 20);
        }
        s.tcpFlags = 0x10;
        return makePacket(s);
    }

    boost::asio::io_context io;
    std::shared_ptr<NATService> nat;
};

TEST_F(NatServiceTest, UdpOutAndBack) {
    auto p = makePacket({});
    ASSERT_EQ(up(p), Upload::translated);
    EXPECT_EQ(addrText(&p[12]), "10.8.0.2");
    EXPECT_EQ(addrText(&p[16]), "203.0.113.5");
    EXPECT_EQ(port(p.data(), 20), 5000);
    EXPECT_EQ(port(p.data(), 22), 53);
    EXPECT_TRUE(checksumsValid(p.data(), p.size()));
    EXPECT_EQ(nat->flowCount(), 1u);

    auto a = answer(p);
    ASSERT_TRUE(down(a));
    EXPECT_EQ(addrText(&a[12]), "203.0.113.5");
    EXPECT_EQ(addrText(&a[16]), "192.168.1.20");
    EXPECT_EQ(port(a.data(), 22), 5000);
    EXPECT_TRUE(checksumsValid(a.data(), a.size()));

    // Already from the tunnel address: left alone, nothing recorded.
    PacketSpec own;
    own.source = "10.8.0.2";
    own.sourcePort = 7000;
    auto o = makePacket(own);
    const auto before = o;
    EXPECT_EQ(up(o), Upload::unchanged);
    EXPECT_EQ(o, before);
    EXPECT_EQ(nat->flowCount(), 1u);
}

// A second local host with the same source port and remote finds 5000 taken and is given 5500. A
// repeat of that flow reuses 5500, and a third host gets 5501.
TEST_F(NatServiceTest, PortSearchAndIdleTakeOver) {
    auto first = makePacket({});
    ASSERT_EQ(up(first), Upload::translated);
    PacketSpec other;
    other.source = "192.168.1.21";
    auto second = makePacket(other);
    ASSERT_EQ(up(second), Upload::translated);
    EXPECT_EQ(port(second.data(), 20), 5500);
    EXPECT_TRUE(checksumsValid(second.data(), second.size()));
    // The same flow again finds its own port, not a third one.
    auto again = makePacket(other);
    ASSERT_EQ(up(again), Upload::translated);
    EXPECT_EQ(port(again.data(), 20), 5500);
    // A third host takes the next free port.
    other.source = "192.168.1.22";
    auto third = makePacket(other);
    ASSERT_EQ(up(third), Upload::translated);
    EXPECT_EQ(port(third.data(), 20), 5501);

    auto a = answer(second);
    ASSERT_TRUE(down(a));
    EXPECT_EQ(addrText(&a[16]), "192.168.1.21");
    EXPECT_EQ(port(a.data(), 22), 5000);

    // After 180 s without use the first entry is taken over at port 5000.
    advanceMs(180000);
    other.source = "192.168.1.23";
    auto late = makePacket(other);
    ASSERT_EQ(up(late), Upload::translated);
    EXPECT_EQ(port(late.data(), 20), 5000);
    auto lateAnswer = answer(late);
    ASSERT_TRUE(down(lateAnswer));
    EXPECT_EQ(addrText(&lateAnswer[16]), "192.168.1.23");
}

TEST_F(NatServiceTest, NoFreePortDropsInsteadOfSending) {
    // Every port from 35500 on, and 65000 itself, held by live flows.
    PacketSpec s;
    s.source = "192.168.1.30";
    auto p = makePacket(s);
    // Each of the 30035 candidates is sent as its own source port and keeps it, which fills every
    // port from 35500 to 65534.
    for (uint32_t candidate = 35500; candidate < 65535; ++candidate) {
        p = makePacket(s);
        p[20] = uint8_t(candidate >> 8);
        p[21] = uint8_t(candidate);
        ASSERT_EQ(up(p), Upload::translated);
        ASSERT_EQ(port(p.data(), 20), candidate);
    }
    s.source = "192.168.1.31";
    s.sourcePort = 65000;
    auto refused = makePacket(s);
    const auto before = refused;
    // Port 65000 is taken and the search finds no free port. The packet is reported as noPort and
    // left byte for byte as it was.
    EXPECT_EQ(up(refused), Upload::noPort);
    EXPECT_EQ(refused, before);
}

TEST_F(NatServiceTest, FallbackByLocalEndpoint) {
    auto p = makePacket({});
    ASSERT_EQ(up(p), Upload::translated);
    PacketSpec reply;
    reply.source = "198.51.100.9";
    reply.sourcePort = 9999;
    reply.destination = "10.8.0.2";
    reply.destinationPort = 5000;
    auto a = makePacket(reply);
    ASSERT_TRUE(down(a));
    EXPECT_EQ(addrText(&a[12]), "198.51.100.9");
    EXPECT_EQ(port(a.data(), 20), 9999);
    EXPECT_EQ(addrText(&a[16]), "192.168.1.20");
    EXPECT_EQ(port(a.data(), 22), 5000);
    EXPECT_TRUE(checksumsValid(a.data(), a.size()));

    // Another local port has no flow: passes unchanged.
    reply.destinationPort = 5001;
    auto stray = makePacket(reply);
    const auto before = stray;
    EXPECT_FALSE(down(stray));
    EXPECT_EQ(stray, before);

    // The fallback goes when the flow is swept.
    advanceMs(180000);
    // Sweeping at the current time after 180 s idle removes the flow, and the fallback goes with
    // it.
    nat->sweep(NATService::nowMs());
    EXPECT_EQ(nat->flowCount(), 0u);
    // Aggregate order: protocol, source, destination, source port, destination port.
    auto late = makePacket(PacketSpec{17, "198.51.100.9", "10.8.0.2", 9999, 5000});
    EXPECT_FALSE(down(late));
}

// A fresh NAT per case. Any RST (0x04 or 0x14), from either side, removes the entry at once. FIN
// exchanges, with or without ACK, keep it, and sweeping removes it later.
TEST_F(NatServiceTest, TcpLifetime) {
    PacketSpec s;
    s.protocol = 6;
    s.destinationPort = 443;
    s.tcpFlags = 0x02;
    struct Step {
        bool fromClient;
        uint8_t flags;
        size_t entriesAfter;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"rst from the server", {{true, 0x02, 1}, {false, 0x12, 1}, {false, 0x04, 0}}},
        {"rst from the client", {{true, 0x02, 1}, {true, 0x14, 0}}},
        {"fin+ack both ways", {{true, 0x02, 1}, {true, 0x11, 1}, {false, 0x11, 1}}},
        {"fin without ack", {{true, 0x02, 1}, {true, 0x01, 1}, {false, 0x01, 1}}},
    };
    for (const auto& [name, steps] : cases) {
        nat = NATService::create(io);
        nat->setSourceAddress(addr("10.8.0.2"));
        std::vector<uint8_t> sent;
        for (const auto& step : steps) {
            if (step.fromClient) {
                s.tcpFlags = step.flags;
                auto p = makePacket(s);
                ASSERT_EQ(up(p), Upload::translated) << name;
                EXPECT_TRUE(checksumsValid(p.data(), p.size())) << name;
                sent = p;
            } else {
                // The reply is built from the last client segment, then the TCP flags at byte 33
                // are set and the checksums recomputed so that down accepts it.
                auto a = answer(sent, 6);
                a[33] = step.flags;
                hxproxy::updateIpv4Checksums(a.data(), a.size());
                ASSERT_TRUE(down(a)) << name;
                EXPECT_EQ(addrText(&a[16]), "192.168.1.20") << name;
                EXPECT_TRUE(checksumsValid(a.data(), a.size())) << name;
            }
            EXPECT_EQ(nat->tcpCount(), step.entriesAfter) << name;
        }
    }
}

// An ACK-only connection is open and a FIN marks the second as closing. A sweep at now +
// kTcpClosingIdleMs drops only the closing one. The open one survives now + kTcpIdleMs - 1 and
// goes at exactly kTcpIdleMs, so an entry is removed once its idle time reaches the limit.
TEST_F(NatServiceTest, TcpSweep) {
    PacketSpec s;
    s.protocol = 6;
    s.tcpFlags = 0x10;
    auto open = makePacket(s);
    ASSERT_EQ(up(open), Upload::translated);
    s.sourcePort = 5001;
    s.tcpFlags = 0x01;  // a FIN: the connection is closing
    auto closing = makePacket(s);
    ASSERT_EQ(up(closing), Upload::translated);
    EXPECT_EQ(nat->tcpCount(), 2u);
    nat->sweep(NATService::nowMs() + NATService::kTcpClosingIdleMs);
    EXPECT_EQ(nat->tcpCount(), 1u);
    nat->sweep(NATService::nowMs() + NATService::kTcpIdleMs - 1);
    EXPECT_EQ(nat->tcpCount(), 1u);
    nat->sweep(NATService::nowMs() + NATService::kTcpIdleMs);
    EXPECT_EQ(nat->tcpCount(), 0u);
}

// A closed connection's entry lasts the closing limit past its last segment
// and no longer, whichever side closed first: the closing exchange and a FIN
// sent again still find it, on the port the connection was given. The same
// tuple opening again has an open connection's life.
TEST_F(NatServiceTest, AClosedConnectionLeavesNoEntryPastTheClosingLimit) {
    struct Segment {
        bool fromClient;
        uint8_t flags;
    };
    const std::vector<std::pair<const char*, std::vector<Segment>>> closes = {
        {"the client closes", {{true, 0x11}, {false, 0x10}, {false, 0x11}, {true, 0x10}}},
        {"the server closes", {{false, 0x11}, {true, 0x10}, {true, 0x11}, {false, 0x10}}},
        {"the server's fin again", {{true, 0x11}, {false, 0x11}, {true, 0x10}, {false, 0x11}, {true, 0x10}}},
    };
    PacketSpec client{6};
    client.destinationPort = 443;
    // Opens the connection and ends it as `segments` say; every segment is
    // translated both ways on the connection's port.
    auto openAndClose = [&](const std::vector<Segment>& segments, uint16_t localPort) {
        client.tcpFlags = 0x02;
        auto syn = makePacket(client);
        ASSERT_EQ(up(syn), Upload::translated);
        ASSERT_EQ(port(syn.data(), 20), localPort);
        std::vector<Segment> all = {{false, 0x12}, {true, 0x10}};
        all.insert(all.end(), segments.begin(), segments.end());
        for (const Segment& segment : all) {
            if (segment.fromClient) {
                client.tcpFlags = segment.flags;
                auto p = makePacket(client);
                ASSERT_EQ(up(p), Upload::translated);
                EXPECT_EQ(port(p.data(), 20), localPort);
            } else {
                auto a = answer(syn, 6);
                a[33] = segment.flags;
                hxproxy::updateIpv4Checksums(a.data(), a.size());
                ASSERT_TRUE(down(a));
                EXPECT_EQ(addrText(&a[16]), "192.168.1.20");
                EXPECT_EQ(port(a.data(), 22), 5000);
            }
        }
    };
    for (bool moved : {false, true}) {
        for (const auto& [name, segments] : closes) {
            SCOPED_TRACE(std::string(name) + (moved ? ", on a moved port" : ""));
            nat = NATService::create(io);
            nat->setSourceAddress(addr("10.8.0.2"));
            size_t others = 0;
            // A SYN from another host takes port 5000 first, so the tested connection is given
            // 5500. That holder stays open and is still counted after the sweeps.
            if (moved) {
                PacketSpec holder = client;
                holder.source = "192.168.1.21";
                holder.tcpFlags = 0x02;
                auto p = makePacket(holder);
                ASSERT_EQ(up(p), Upload::translated);
                others = 1;
            }
            openAndClose(segments, moved ? 5500 : 5000);
            // One millisecond before the closing limit the entry is still there; at the limit it
            // is gone.
            nat->sweep(NATService::nowMs() + NATService::kTcpClosingIdleMs - 1);
            EXPECT_EQ(nat->tcpCount(), others + 1);
            nat->sweep(NATService::nowMs() + NATService::kTcpClosingIdleMs);
            EXPECT_EQ(nat->tcpCount(), others);
        }
    }

    nat = NATService::create(io);
    nat->setSourceAddress(addr("10.8.0.2"));
    openAndClose(closes[0].second, 5000);
    // The same tuple opens again on port 5000. It counts as open again: it outlives the closing
    // limit and goes only at kTcpIdleMs.
    client.tcpFlags = 0x02;
    auto reopened = makePacket(client);
    ASSERT_EQ(up(reopened), Upload::translated);
    EXPECT_EQ(port(reopened.data(), 20), 5000);
    nat->sweep(NATService::nowMs() + NATService::kTcpClosingIdleMs);
    EXPECT_EQ(nat->tcpCount(), 1u);
    nat->sweep(NATService::nowMs() + NATService::kTcpIdleMs);
    EXPECT_EQ(nat->tcpCount(), 0u);
}

// A flow moved off a taken port stays where it was put whatever becomes of
// the port's first holder: going back would reset a live TCP connection and
// change a UDP flow's endpoint under its peer.
TEST_F(NatServiceTest, AMovedFlowKeepsItsPortWhenTheFirstHolderGoes) {
    struct Case {
        const char* name;
        uint8_t protocol;
        // Ends the first holder's use of the port; `first` is what it sent.
        std::function<void(const std::vector<uint8_t>& first)> firstHolderGoes;
    };
    PacketSpec moved{17};
    moved.source = "192.168.1.21";
    // Half the idle time apart the moved flow sends once: only the first
    // holder is idle at the end.
    auto idleFirstHolder = [&] {
        advanceMs(NATService::kFlowIdleMs / 2);
        auto p = makePacket(moved);
        ASSERT_EQ(up(p), Upload::translated);
        EXPECT_EQ(port(p.data(), 20), 5500);
        advanceMs(NATService::kFlowIdleMs / 2);
    };
    const std::vector<Case> cases = {
        {"tcp, rst from the first holder", 6,
         [&](const std::vector<uint8_t>&) {
             PacketSpec rst{6};
             rst.tcpFlags = 0x14;
             auto p = makePacket(rst);
             ASSERT_EQ(up(p), Upload::translated);
         }},
        {"tcp, the first holder closed both ways", 6,
         [&](const std::vector<uint8_t>& first) {
             PacketSpec fin{6};
             fin.tcpFlags = 0x11;
             auto p = makePacket(fin);
             ASSERT_EQ(up(p), Upload::translated);
             auto a = answer(first, 6);
             a[33] = 0x11;
             hxproxy::updateIpv4Checksums(a.data(), a.size());
             ASSERT_TRUE(down(a));
             nat->sweep(NATService::nowMs() + NATService::kTcpClosingIdleMs);
         }},
        {"udp, the first holder idle", 17, [&](const std::vector<uint8_t>&) { idleFirstHolder(); }},
        {"udp, the first holder swept", 17,
         [&](const std::vector<uint8_t>&) {
             idleFirstHolder();
             nat->sweep(NATService::nowMs());
             EXPECT_EQ(nat->flowCount(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nat = NATService::create(io);
        nat->setSourceAddress(addr("10.8.0.2"));
        PacketSpec first{c.protocol};
        first.tcpFlags = 0x02;
        auto holder = makePacket(first);
        ASSERT_EQ(up(holder), Upload::translated);
        ASSERT_EQ(port(holder.data(), 20), 5000);
        // moved copies the first holder's protocol and SYN flag, and then takes another source
        // host.
        moved = first;
        moved.source = "192.168.1.21";
        auto m = makePacket(moved);
        ASSERT_EQ(up(m), Upload::translated);
        ASSERT_EQ(port(m.data(), 20), 5500);

        c.firstHolderGoes(holder);
        moved.tcpFlags = 0x10;
        for (int i = 0; i < 2; ++i) {
            auto again = makePacket(moved);
            ASSERT_EQ(up(again), Upload::translated);
            EXPECT_EQ(port(again.data(), 20), 5500);
            EXPECT_TRUE(checksumsValid(again.data(), again.size()));
            auto a = answer(again, c.protocol);
            ASSERT_TRUE(down(a));
            EXPECT_EQ(addrText(&a[16]), "192.168.1.21");
            EXPECT_EQ(port(a.data(), 22), 5000);
        }
        if (c.protocol == 6) EXPECT_EQ(nat->tcpCount(), 1u);
    }
}

// The first host keeps identifier 0x4242. The second, with the same identifier to the same remote,
// gets 0x4242 / 2 + 3000 = 8481 + 3000 = 11481.
TEST_F(NatServiceTest, IcmpEcho) {
    PacketSpec s;
    s.protocol = 1;
    s.sourcePort = 0x4242;  // identifier
    s.destinationPort = 7;  // sequence
    auto p = makePacket(s);
    ASSERT_EQ(up(p), Upload::translated);
    EXPECT_EQ(port(p.data(), 24), 0x4242);
    EXPECT_TRUE(checksumsValid(p.data(), p.size()));
    // A second host with the same identifier to the same remote gets another one.
    s.source = "192.168.1.21";
    auto q = makePacket(s);
    ASSERT_EQ(up(q), Upload::translated);
    EXPECT_EQ(port(q.data(), 24), 0x4242 / 2 + 3000);
    EXPECT_TRUE(checksumsValid(q.data(), q.size()));

    // The reply maps back to the second host with its original identifier and sequence.
    auto a = answer(q, 1);
    ASSERT_TRUE(down(a));
    EXPECT_EQ(addrText(&a[16]), "192.168.1.21");
    EXPECT_EQ(port(a.data(), 24), 0x4242);
    EXPECT_EQ(port(a.data(), 26), 7);
    EXPECT_TRUE(checksumsValid(a.data(), a.size()));
}

// The first fragment has its more-fragments flag set and offset 0, and is translated through the
// UDP flow. The NAT records its identification (fragmentCount becomes 1) for the fragments after
// it.
TEST_F(NatServiceTest, UdpFragmentsFollowTheFirst) {
    auto p = makePacket({});
    ASSERT_EQ(up(p), Upload::translated);
    PacketSpec first{17, "203.0.113.5", "10.8.0.2", 53, 5000};
    first.identification = 0x777;
    first.moreFragments = true;
    first.payload = 64;
    auto f1 = makePacket(first);
    ASSERT_TRUE(down(f1));
    EXPECT_EQ(addrText(&f1[16]), "192.168.1.20");
    // Its UDP checksum was adjusted as the whole datagram's would be.
    auto whole = f1;
    // Clearing bytes 6-7 makes the copy an unfragmented datagram. Recomputing its checksums gives
    // the same UDP checksum the NAT wrote.
    whole[6] = whole[7] = 0;
    ASSERT_TRUE(hxproxy::updateIpv4Checksums(whole.data(), whole.size()));
    EXPECT_EQ(port(whole.data(), 26), port(f1.data(), 26));
    EXPECT_TRUE(checksumsValid(f1.data(), f1.size()));
    EXPECT_EQ(nat->fragmentCount(), 1u);

    PacketSpec later = first;
    later.moreFragments = false;
    // Offset 9 means 72 bytes into the datagram (units of 8), so this fragment has no UDP header.
    // Only its IP destination is rewritten, using the fragment record, and its payload stays byte
    // for byte.
    later.fragmentOffset = 9;
    later.protocol = 17;
    auto f2 = makePacket(later);
    const auto payloadBefore = std::vector<uint8_t>(f2.begin() + 20, f2.end());
    ASSERT_TRUE(down(f2));
    EXPECT_EQ(addrText(&f2[16]), "192.168.1.20");
    EXPECT_EQ(std::vector<uint8_t>(f2.begin() + 20, f2.end()), payloadBefore);
    EXPECT_TRUE(checksumsValid(f2.data(), f2.size()));

    // After kFragmentIdleMs and a sweep the record is gone, and a later fragment with the same
    // identification passes untranslated.
    advanceMs(NATService::kFragmentIdleMs);
    nat->sweep(NATService::nowMs());
    EXPECT_EQ(nat->fragmentCount(), 0u);
    auto f3 = makePacket(later);
    EXPECT_FALSE(down(f3));
}

// Each case is rejected unchanged in both directions and creates no flow.
TEST_F(NatServiceTest, UnreadablePacketsPassUntouched) {
    auto good = makePacket({});
    auto tcp = makePacket(PacketSpec{6});
    auto icmp = makePacket(PacketSpec{1});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"ihl 4",
         [&] {
             auto p = good;
             // 0x44 gives an IHL of 4 words, 16 bytes, under the 20-byte minimum.
             p[0] = 0x44;
             return p;
         }()},
        {"ihl beyond the packet",
         [&] {
             auto p = good;
             // 0x4f gives a 60-byte header in a 40-byte packet.
             p[0] = 0x4f;
             p.resize(40);
             p[3] = 40;
             return p;
         }()},
        {"total length beyond the buffer",
         [&] {
             auto p = good;
             p[3] = uint8_t(p.size() + 1);
             return p;
         }()},
        {"total length under the header",
         [&] {
             auto p = good;
             // Only the low byte of the total length is set, so 12 is under the 20-byte header.
             p[3] = 12;
             return p;
         }()},
        {"udp header cut",
         [&] {
             auto p = good;
             // 26 bytes leave 6 after the IP header, short of the 8-byte UDP header.
             p.resize(26);
             p[3] = 26;
             return p;
         }()},
        {"tcp data offset beyond",
         [&] {
             auto p = tcp;
             // 0xf0 gives a data offset of 15 words, 60 bytes, past the packet; 0x40 gives 16
             // bytes, under the 20-byte minimum.
             p[32] = 0xf0;
             return p;
         }()},
        {"tcp data offset under 5",
         [&] {
             auto p = tcp;
             p[32] = 0x40;
             return p;
         }()},
        {"icmp header cut",
         [&] {
             auto p = icmp;
             // 25 bytes leave 5 of ICMP, short of the echo header's identifier and sequence.
             p.resize(25);
             p[3] = 25;
             return p;
         }()},
        {"tcp later fragment",
         [&] {
             auto p = tcp;
             // Offset 4 makes this a later TCP fragment without a TCP header. Only UDP fragments
             // are followed.
             p[7] = 4;
             return p;
         }()},
        {"other protocol",
         [&] {
             auto p = good;
             // Protocol 47 is not UDP, TCP or ICMP.
             p[9] = 47;
             return p;
         }()},
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
    };
    for (const auto& c : cases) {
        auto p = c.bytes;
        EXPECT_EQ(up(p), Upload::unchanged) << c.name;
        EXPECT_EQ(p, c.bytes) << c.name;
        EXPECT_FALSE(down(p)) << c.name;
        EXPECT_EQ(p, c.bytes) << c.name;
    }
    EXPECT_EQ(nat->flowCount(), 0u);
    // A null pointer with length zero is rejected in both directions.
    EXPECT_EQ(nat->ModifyUpload(nullptr, 0, 1), Upload::unchanged);
    EXPECT_FALSE(nat->ModifyDownload(nullptr, 0));
}

TEST(NatChecksum, OddLengthsAndFragments) {
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    // Words in memory order; the odd byte padded with a zero after it.
    uint32_t sum = 0;
    uint16_t w;
    std::memcpy(&w, odd, 2);
    sum += w;
    const uint8_t last[2] = {0x56, 0};
    std::memcpy(&w, last, 2);
    sum += w;
    // The first buffer is empty. The second is odd, and its last byte is padded with a zero after
    // it.
    EXPECT_EQ(NATService::checksum(nullptr, 0, odd, 3), uint16_t(~sum));
    // An odd last byte of the first buffer is left out.
    EXPECT_EQ(NATService::checksum(odd, 3, nullptr, 0), NATService::checksum(odd, 2, nullptr, 0));

    // The packet is a first fragment, with the more-fragments flag set.
    PacketSpec s;
    s.moreFragments = true;
    auto p = makePacket(s);
    p[26] ^= 0x55;  // a wrong UDP checksum
    p[10] ^= 0x55;  // and a wrong header checksum
    const uint16_t udpChecksum = port(p.data(), 26);
    // updateChecksum repairs the header checksum and leaves the fragment's UDP checksum as it was.
    ASSERT_TRUE(NATService::updateChecksum(p.data(), p.size()));
    EXPECT_EQ(port(p.data(), 26), udpChecksum);
    EXPECT_TRUE(checksumsValid(p.data(), p.size()));
}

}  // namespace

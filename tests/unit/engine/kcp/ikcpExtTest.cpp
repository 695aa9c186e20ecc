/*
 * Tests the extended KCP protocol through its C interface. A Recorder collects each datagram the
 * output callback emits, ExtSeg builds datagrams to feed back in, and decodeExt reads a 26-byte
 * header that carries a stream id and a transmission count. Small data segments are packed into
 * shared datagrams, while large ones go out in place from their own block, so every block handed
 * to ikcp_send or ikcp_input is first reset with IKCP_SEG_RESERVE bytes of headroom. The tests
 * cover segment layout and packing, acknowledgement, the duplicate-sending handshake, input
 * refusals, send limits, adaptive tuning of resend time and duplicates, the setters, inactivity
 * and logging.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kcp/ikcpExt.h"
#include "tests/unit/engine/kcp/kcpTestUtil.h"

using namespace hxproxy::kcpext;
using namespace kcptest;

namespace {

class ExtKcp : public ::testing::Test {
protected:
    // Conversation 1 uses the Recorder as user data. The update at 1000 sets the clock that data
    // segments stamp, and its datagrams are discarded so each test starts with none.
    void SetUp() override {
        kcp = ikcp_create(1, &rec);
        ASSERT_NE(kcp, nullptr);
        ikcp_setoutput(kcp, recordExt);
        ikcp_nodelay(kcp, 0, 10, 0, 1);
        ikcp_update(kcp, 1000);
        rec.datagrams.clear();
    }
    void TearDown() override { ikcp_release(kcp); }

    // Builds the message in a block with IKCP_SEG_RESERVE bytes free before the data, then returns
    // ikcp_send's result; SendLimits shows a block without that headroom refused with -1.
    int send(std::size_t n, char fill = 'a') {
        IOBLOCK* b = ioblock_new(IOBLOCK_SIZE);
        ioblock_reset(b, IKCP_SEG_RESERVE);
        std::string s(n, fill);
        ioblock_append(b, s.data(), static_cast<int32_t>(n));
        return ikcp_send(kcp, b);
    }
    // Lays the datagram out the same way and passes its length to ikcp_input.
    int input(const std::string& d) {
        IOBLOCK* b = ioblock_new(IOBLOCK_SIZE);
        ioblock_reset(b, IKCP_SEG_RESERVE);
        ioblock_append(b, d.data(), static_cast<int32_t>(d.size()));
        return ikcp_input(kcp, b, static_cast<long>(d.size()));
    }
    std::vector<std::size_t> sizes() const {
        std::vector<std::size_t> out;
        for (const auto& d : rec.datagrams) out.push_back(d.size());
        return out;
    }
    // The send buffer links blocks, and the segment record sits at the head of the oldest one.
    IKCPSEG* firstSent() { return reinterpret_cast<IKCPSEG*>(ioblock_head(kcp->snd_buf.next)); }

    Recorder rec;
    ikcpcb* kcp = nullptr;
};

}  // namespace

// One 300-byte message gives one 326-byte datagram: the 26-byte header, then the payload. It is
// the first transmission, so count is 1 and sn and una are 0; wnd is the default receive window
// 128 and ts is the clock 1000.
TEST_F(ExtKcp, DataSegmentLayout) {
    ASSERT_EQ(send(300, 'z'), 0);
    ikcp_flush(kcp);
    ASSERT_EQ(rec.datagrams.size(), 1u);
    const std::string& d = rec.datagrams[0];
    ASSERT_EQ(d.size(), 326u);
    const ExtHeader h = decodeExt(d);
    EXPECT_EQ(h.conv, 1u);
    EXPECT_EQ(h.sid, 0u);
    EXPECT_EQ(h.cmd, IKCP_CMD_PUSH);
    EXPECT_EQ(h.frg, 0u);
    EXPECT_EQ(h.wnd, 128u);
    EXPECT_EQ(h.ts, 1000u);
    EXPECT_EQ(h.sn, 0u);
    EXPECT_EQ(h.una, 0u);
    EXPECT_EQ(h.len, 300u);
    EXPECT_EQ(h.count, 1u);
    EXPECT_EQ(d.substr(26), std::string(300, 'z'));
}

// Each case pairs message sizes with the datagram sizes they produce. Segments up to 256 bytes are
// packed with others: 100+100 gives 2×126 = 252, and 256+256 gives 2×282 = 564. A 257-byte segment
// goes alone. Packing stops at the MTU: 11 segments of 126 bytes make 1386, a twelfth would pass
// 1400, so the last two form a 252-byte datagram.
TEST_F(ExtKcp, PackingOfSmallSegmentsAndInPlaceLargeOnes) {
    const struct {
        std::vector<std::size_t> messages;
        std::vector<std::size_t> datagrams;
    } cases[] = {
        {{300}, {326}},
        {{100, 100}, {252}},
        {{256, 256}, {564}},
        {{257, 100}, {283, 126}},
        {{100, 300, 100}, {326, 252}},
        {std::vector<std::size_t>(13, 100), {1386, 252}},
    };
    for (const auto& c : cases) {
        // Recreating the control block for each case gives it a fresh clock and empty queues.
        TearDown();
        SetUp();
        for (std::size_t n : c.messages) ASSERT_EQ(send(n), 0);
        ikcp_flush(kcp);
        EXPECT_EQ(sizes(), c.datagrams) << c.messages.size() << " messages, first " << c.messages[0];
    }
}

// A 400-byte segment is above the packing size, so its retransmission at 1400 is rebuilt in the
// same block. It has the same 426 bytes and payload, with count 2 for the second transmission.
TEST_F(ExtKcp, LargeSegmentIsRetransmittedFromItsOwnBlockWithTheNewCount) {
    ASSERT_EQ(send(400, 'q'), 0);
    ikcp_flush(kcp);
    ikcp_update(kcp, 1000 + 400);  // past the first resend time
    ASSERT_EQ(rec.datagrams.size(), 2u);
    EXPECT_EQ(rec.datagrams[1].size(), 426u);
    EXPECT_EQ(decodeExt(rec.datagrams[1]).count, 2u);
    EXPECT_EQ(rec.datagrams[1].substr(26), std::string(400, 'q'));
}

// Three 10-byte segments in one datagram are all queued but draw a single acknowledgement, for sn
// 0.
TEST_F(ExtKcp, OnlyTheFirstDataSegmentOfADatagramIsAcknowledged) {
    std::string d;
    for (uint32_t sn = 0; sn < 3; ++sn) {
        ExtSeg s;
        s.sn = sn;
        s.payload = std::string(10, static_cast<char>('a' + sn));
        d += s.bytes();
    }
    ASSERT_EQ(input(d), 0);
    ASSERT_EQ(kcp->ackcount, 1u);
    EXPECT_EQ(kcp->acklist[0], 0u);
    EXPECT_EQ(kcp->nrcv_que, 3u);
    // The last segment stays in the datagram's own block, at its offset there.
    std::vector<long> offsets;
    for (int i = 0; i < 3; ++i) {
        IOBLOCK* m = ikcp_recv(kcp);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(ioblock_data(m), ioblock_len(m)), std::string(10, static_cast<char>('a' + i)));
        offsets.push_back(ioblock_data(m) - ioblock_head(m));
        ioblock_free(m);
    }
    // The first two messages start at offset 106, where the fixture's reserve put the datagram.
    // The third keeps its place in the datagram, past three headers and two 10-byte payloads: 106
    // + 78 + 20 = 204.
    EXPECT_EQ(offsets, (std::vector<long>{106, 106, 106 + 3 * 26 + 2 * 10}));
    EXPECT_EQ(ikcp_recv(kcp), nullptr);
}

// Two inputs with counts 1 and 2 produce two acks in one 52-byte datagram. Each ack echoes its
// segment's ts. The first carries count 1 and the second 1 | 2 = 3, with una 2 because both
// segments were received.
TEST_F(ExtKcp, AcknowledgementCountsAreOredAcrossTheFlush) {
    ExtSeg a;
    a.sn = 0;
    a.ts = 900;
    a.count = 1;
    a.payload = "x";
    ExtSeg b = a;
    b.sn = 1;
    b.ts = 950;
    b.count = 2;
    ASSERT_EQ(input(a.bytes()), 0);
    ASSERT_EQ(input(b.bytes()), 0);
    ikcp_flush(kcp);
    ASSERT_EQ(rec.datagrams.size(), 1u);
    ASSERT_EQ(rec.datagrams[0].size(), 52u);
    const ExtHeader h0 = decodeExt(rec.datagrams[0], 0);
    const ExtHeader h1 = decodeExt(rec.datagrams[0], 26);
    EXPECT_EQ(h0.cmd, IKCP_CMD_ACK);
    EXPECT_EQ(h0.sn, 0u);
    EXPECT_EQ(h0.ts, 900u);
    EXPECT_EQ(h0.count, 1u);
    EXPECT_EQ(h1.sn, 1u);
    EXPECT_EQ(h1.ts, 950u);
    EXPECT_EQ(h1.count, 3u);
    EXPECT_EQ(h1.una, 2u);
}

// An ack is owed for the input and 50 bytes wait to be sent; the ack leaves first, in a datagram
// of its own.
TEST_F(ExtKcp, ControlSegmentsLeaveBeforeDataInTheirOwnDatagram) {
    ExtSeg s;
    s.payload = "hi";
    ASSERT_EQ(input(s.bytes()), 0);
    ASSERT_EQ(send(50), 0);
    ikcp_flush(kcp);
    ASSERT_EQ(rec.datagrams.size(), 2u);
    EXPECT_EQ(extCommands(rec.datagrams[0]), std::vector<uint8_t>{IKCP_CMD_ACK});
    EXPECT_EQ(extCommands(rec.datagrams[1]), std::vector<uint8_t>{IKCP_CMD_PUSH});
}

// Dup 0 sends one of each. Dup 1 doubles both data and ack only when rx_rttval is above 10: 10
// gives one copy, 11 gives two. Dup 2 and 3 send that many data copies but a single ack, whatever
// rttval is.
TEST_F(ExtKcp, DuplicateLevelsDecideTheCopies) {
    const struct {
        uint8_t dup;
        int32_t rttval;
        int dataCopies;
        int ackCopies;
    } cases[] = {
        {0, 0, 1, 1}, {0, 50, 1, 1}, {1, 10, 1, 1}, {1, 11, 2, 2}, {2, 0, 2, 1}, {3, 0, 3, 1}, {3, 40, 3, 1},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        kcp->dup = c.dup;
        kcp->rx_rttval = c.rttval;
        ExtSeg s;
        s.payload = "p";
        ASSERT_EQ(input(s.bytes()), 0);
        ASSERT_EQ(send(20), 0);
        ikcp_flush(kcp);
        int data = 0, acks = 0;
        // Each datagram is classed by the command in its first header.
        for (const auto& d : rec.datagrams) (decodeExt(d).cmd == IKCP_CMD_PUSH ? data : acks)++;
        EXPECT_EQ(data, c.dataCopies) << "dup " << int(c.dup) << " rttval " << c.rttval;
        EXPECT_EQ(acks, c.ackCopies) << "dup " << int(c.dup) << " rttval " << c.rttval;
    }
}

// setdup 0 asks nothing of the peer. setdup 2 sends a bare 26-byte CTL_PUSH at the next update,
// then nothing until 200 ticks later at 1210, when it repeats. An incoming CTL_ACK stops the
// repeats, checked up to 2000.
TEST_F(ExtKcp, DuplicateRequestRepeatsEveryRtoUntilConfirmed) {
    ikcp_setdup(kcp, 0);
    EXPECT_EQ(kcp->dup, 0u);
    EXPECT_EQ(kcp->probe, 0u);

    ikcp_setdup(kcp, 2);
    EXPECT_EQ(kcp->dup, 2u);
    ikcp_update(kcp, 1010);
    ASSERT_EQ(rec.datagrams.size(), 1u);
    const ExtHeader h = decodeExt(rec.datagrams[0]);
    EXPECT_EQ(h.cmd, IKCP_CMD_CTL_PUSH);
    EXPECT_EQ(h.len, 0u);
    EXPECT_EQ(rec.datagrams[0].size(), 26u);

    rec.datagrams.clear();
    for (uint32_t t = 1020; t < 1010 + 200; t += 10) ikcp_update(kcp, t);
    EXPECT_TRUE(rec.datagrams.empty());
    ikcp_update(kcp, 1210);
    ASSERT_EQ(rec.datagrams.size(), 1u);
    EXPECT_EQ(decodeExt(rec.datagrams[0]).cmd, IKCP_CMD_CTL_PUSH);

    ExtSeg ack;
    ack.cmd = IKCP_CMD_CTL_ACK;
    ASSERT_EQ(input(ack.bytes()), 0);
    rec.datagrams.clear();
    for (uint32_t t = 1220; t < 2000; t += 10) ikcp_update(kcp, t);
    EXPECT_TRUE(rec.datagrams.empty());
}

// A CTL_PUSH from the peer sets dup to 1 here and is answered with a single CTL_ACK. The request
// setdup(3) would have sent never goes out, and probe ends at 0.
TEST_F(ExtKcp, DuplicateRequestSwitchesThePeerOnAndIsConfirmed) {
    ExtSeg push;
    push.cmd = IKCP_CMD_CTL_PUSH;
    ASSERT_EQ(input(push.bytes()), 0);
    EXPECT_EQ(kcp->dup, 1u);
    ikcp_setdup(kcp, 3);  // an owed request of our own is dropped with the answer
    ikcp_flush(kcp);
    ASSERT_EQ(rec.datagrams.size(), 1u);
    EXPECT_EQ(decodeExt(rec.datagrams[0]).cmd, IKCP_CMD_CTL_ACK);
    EXPECT_EQ(kcp->probe, 0u);
}

// A datagram shorter than a header, a wrong conversation or no block gives -1. Command values 80
// and 87 give -3, and a length field of 4 with only 3 bytes following gives -2. A plain window
// answer is taken with 0.
TEST_F(ExtKcp, InputRefusals) {
    ExtSeg wins;
    wins.cmd = IKCP_CMD_WINS;
    const std::string ok = wins.bytes();
    ASSERT_EQ(ok.size(), 26u);

    ExtSeg bad80 = wins;
    bad80.cmd = 80;
    ExtSeg bad87 = wins;
    bad87.cmd = 87;
    ExtSeg otherConv = wins;
    otherConv.conv = 2;
    ExtSeg longer = wins;
    longer.cmd = IKCP_CMD_PUSH;
    longer.payload = "abc";
    longer.lenOverride = 4;

    const struct {
        const char* name;
        std::string datagram;
        int result;
    } cases[] = {
        {"25 bytes", ok.substr(0, 25), -1}, {"window answer", ok, 0},
        {"command 80", bad80.bytes(), -3},  {"command 87", bad87.bytes(), -3},
        {"conv", otherConv.bytes(), -1},    {"truncated", longer.bytes(), -2},
    };
    for (const auto& c : cases) EXPECT_EQ(input(c.datagram), c.result) << c.name;
    EXPECT_EQ(ikcp_input(kcp, nullptr, 26), -1);
}

// Segments are applied in order, so the first 4-byte message is queued before the second's length
// of 50 overruns the datagram and input returns -2.
TEST_F(ExtKcp, TruncatedSegmentLeavesEarlierOnesApplied) {
    ExtSeg first;
    first.payload = "good";
    ExtSeg second;
    second.sn = 1;
    second.payload = "xy";
    second.lenOverride = 50;
    ASSERT_EQ(input(first.bytes() + second.bytes()), -2);
    EXPECT_EQ(kcp->nrcv_que, 1u);
    EXPECT_EQ(ikcp_peeksize(kcp), 4);
}

// The stream id starts at 0 and the first segment's 5 is adopted; after that, both 6 and 0 are
// refused with -1.
TEST_F(ExtKcp, StreamIdIsAdoptedOnceThenEnforced) {
    ExtSeg s;
    s.cmd = IKCP_CMD_WINS;
    s.sid = 5;
    ASSERT_EQ(input(s.bytes()), 0);
    EXPECT_EQ(kcp->sid, 5u);
    s.sid = 6;
    EXPECT_EQ(input(s.bytes()), -1);
    s.sid = 0;
    EXPECT_EQ(input(s.bytes()), -1);
}

// Without ioblock_reset the datagram starts at the block's head, leaving no room in front. Input
// copies it, and the 40-byte payload comes back intact.
TEST_F(ExtKcp, DatagramAtTheBlockStartIsCopiedNotOverwritten) {
    ExtSeg s;
    s.payload = std::string(40, 'k');
    const std::string d = s.bytes();
    IOBLOCK* b = ioblock_new(IOBLOCK_SIZE);
    ioblock_append(b, d.data(), static_cast<int32_t>(d.size()));
    ASSERT_EQ(ikcp_input(kcp, b, static_cast<long>(d.size())), 0);
    IOBLOCK* m = ikcp_recv(kcp);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(ioblock_data(m), ioblock_len(m)), std::string(40, 'k'));
    ioblock_free(m);
}

// The largest message is the mss, 1400 - 26 = 1374, and 1375 is refused with -1. Once the send
// queue holds snd_wnd messages, the next one gets -2. Here ikcp_drop_queued lowers the queue count
// by one.
TEST_F(ExtKcp, SendLimits) {
    EXPECT_EQ(send(1375), -1);
    EXPECT_EQ(send(1374), 0);
    for (uint32_t i = 1; i < kcp->snd_wnd; ++i) ASSERT_EQ(send(10), 0);
    EXPECT_EQ(kcp->nsnd_que, kcp->snd_wnd);
    EXPECT_EQ(send(10), -2);
    IOBLOCK* noRoom = ioblock_new(IOBLOCK_SIZE);
    ioblock_append(noRoom, "abc", 3);  // payload where the record must go
    EXPECT_EQ(ikcp_send(kcp, noRoom), -1);
    ikcp_drop_queued(kcp);
    EXPECT_EQ(kcp->nsnd_que, kcp->snd_wnd - 1);
}

TEST_F(ExtKcp, ResendTimeIsScaledWithATwoMillisecondFloor) {
    const struct {
        float growth;
        uint32_t wait;
    } cases[] = {{0.0f, 2}, {0.004f, 2}, {0.008f, 2}, {0.011f, 3}, {0.02f, 6}};
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        ikcp_nodelay(kcp, 1, 10, 0, 1);
        ASSERT_EQ(send(10), 0);
        ikcp_flush(kcp);
        const uint32_t due = firstSent()->resendts;
        kcp->growthrate = c.growth;
        kcp->current = due;
        ikcp_flush(kcp);
        EXPECT_EQ(firstSent()->rto, 300u);
        EXPECT_EQ(firstSent()->resendts - due, c.wait) << c.growth;
    }
}

// With no acknowledgement across 199000 ticks of updates, transmissions stop at dead_link, the
// state becomes IKCP_STATE_DEAD, and checkstate reports 1.
TEST_F(ExtKcp, DeadLinkStopsTheCountAndMarksTheStream) {
    ikcp_nodelay(kcp, 2, 10, 0, 1);
    ASSERT_EQ(send(10), 0);
    for (uint32_t t = 1000; t < 200000; t += 10) ikcp_update(kcp, t);
    EXPECT_EQ(firstSent()->xmit, kcp->dead_link);
    EXPECT_EQ(kcp->state, IKCP_STATE_DEAD);
    EXPECT_EQ(ikcp_checkstate(kcp, 1000000), 1);
}

// The ack raises packets to 1001, which halves the statistics with integer division: packets goes
// to 500 and delaynum from 10 to 5. lostnum ends at 4 from 7, so the ack also counted a loss
// before halving.
TEST_F(ExtKcp, AcknowledgementStatisticsAreHalvedAt1001) {
    ASSERT_EQ(send(10), 0);
    ikcp_flush(kcp);
    kcp->packets = 1000;
    kcp->delaynum = 10;
    kcp->lostnum = 7;
    ExtSeg ack;
    ack.cmd = IKCP_CMD_ACK;
    ack.sn = 0;
    ack.ts = 1000;
    ack.count = 2;
    ASSERT_EQ(input(ack.bytes()), 0);
    EXPECT_EQ(kcp->nsnd_buf, 0u);
    EXPECT_EQ(kcp->packets, 500u);
    EXPECT_EQ(kcp->delaynum, 5u);
    EXPECT_EQ(kcp->lostnum, 4u);
}

// Both segments were resent at 2000. An ack with count 1 means the first transmission arrived and
// is counted in delaynum; count 2 means only the resend arrived and is counted in lostnum. packets
// counts both acks.
TEST_F(ExtKcp, AcknowledgementOfARetransmissionCountsAsDelayOrLoss) {
    ASSERT_EQ(send(10), 0);
    ASSERT_EQ(send(10), 0);
    ikcp_flush(kcp);
    ikcp_update(kcp, 1000 + 1000);  // both retransmitted by time-out
    ExtSeg ack;
    ack.cmd = IKCP_CMD_ACK;
    ack.ts = 1000;
    ack.sn = 0;
    ack.count = 1;  // the first transmission arrived: retransmitted for nothing
    ExtSeg ack2 = ack;
    ack2.sn = 1;
    ack2.count = 2;  // only the retransmission arrived
    ASSERT_EQ(input(ack.bytes() + ack2.bytes()), 0);
    EXPECT_EQ(kcp->packets, 2u);
    EXPECT_EQ(kcp->delaynum, 1u);
    EXPECT_EQ(kcp->lostnum, 1u);
}

// Rows give fastnum, fastresend and fastlimit before and after ikcp_adjust_fast. Fastnum 2.0 with
// resend 7 and limit 8 gives resend 8 and fastnum 1.0, while a resend already at 8 leaves fastnum
// at 2.0. Fastnum 0.5 with resend 5 and limit 7 gives 4 and 8.
TEST(ExtKcpAdapt, FastRetransmissionTuning) {
    const struct {
        float fastnum;
        int32_t resend, limit;
        int32_t wantResend, wantLimit;
        float wantFastnum;
    } cases[] = {
        {0.5f, 5, 7, 4, 8, 0.5f}, {0.5f, 3, 8, 3, 8, 0.5f}, {1.2f, 5, 5, 5, 5, 1.2f},
        {2.0f, 7, 8, 8, 8, 1.0f}, {2.0f, 8, 8, 8, 8, 2.0f}, {3.5f, 3, 8, 6, 7, 1.75f},
        {3.5f, 5, 4, 6, 4, 2.5f},
    };
    for (const auto& c : cases) {
        ikcpcb* kcp = ikcp_create(1, nullptr);
        kcp->fastnum = c.fastnum;
        kcp->fastresend = c.resend;
        kcp->fastlimit = c.limit;
        ikcp_adjust_fast(kcp);
        EXPECT_EQ(kcp->fastresend, c.wantResend) << c.fastnum << "/" << c.resend;
        EXPECT_EQ(kcp->fastlimit, c.wantLimit) << c.fastnum << "/" << c.resend;
        EXPECT_FLOAT_EQ(kcp->fastnum, c.wantFastnum) << c.fastnum << "/" << c.resend;
        ikcp_release(kcp);
    }
}

// growthrate and dead_link follow the ratio delaynum/packets. No delay gives 1.0, 1 in 2000 gives
// 0.3 and 5 in 1000 gives 0.4. From 150 in 1000, dead_link falls from 20 to 10, and 300 in 1000
// gives growth 2.0.
TEST(ExtKcpAdapt, GrowthRateByDelayRatio) {
    const struct {
        uint32_t delaynum, packets;
        float growth;
        uint32_t deadLink;
    } cases[] = {
        {0, 1000, 1.0f, 20},  {1, 2000, 0.3f, 20},   {5, 1000, 0.4f, 20},   {30, 1000, 0.6f, 20},
        {80, 1000, 0.8f, 20}, {150, 1000, 1.0f, 10}, {300, 1000, 2.0f, 10},
    };
    for (const auto& c : cases) {
        ikcpcb* kcp = ikcp_create(1, nullptr);
        kcp->delaynum = c.delaynum;
        kcp->packets = c.packets;
        ikcp_adjust_delay(kcp);
        EXPECT_FLOAT_EQ(kcp->growthrate, c.growth) << c.delaynum;
        EXPECT_EQ(kcp->dead_link, c.deadLink) << c.delaynum;
        ikcp_release(kcp);
    }
}

// No loss lowers dup 3 to 1 and growth to 0.9, but leaves dup 0 off. 20 lost in 1000 raises dup 1
// to 2 with rx_rto 10 and to 3 with rx_rto 200. Zero packets changes nothing.
TEST(ExtKcpAdapt, DuplicateLevelAndGrowthByLoss) {
    const struct {
        uint32_t lost, packets;
        int32_t rto;
        uint8_t dup;
        float growth;
        uint8_t wantDup;
        float wantGrowth;
    } cases[] = {
        {0, 1000, 200, 3, 1.0f, 1, 0.9f},   {0, 1000, 200, 0, 1.0f, 0, 0.9f},
        {8, 1000, 200, 1, 1.0f, 2, 0.75f},  {20, 1000, 10, 1, 1.0f, 2, 0.75f},
        {20, 1000, 200, 1, 1.0f, 3, 0.65f}, {20, 1000, 200, 0, 1.0f, 0, 0.65f},
        {500, 1000, 200, 2, 0.1f, 3, 0.3f}, {0, 0, 200, 2, 1.0f, 2, 1.0f},
    };
    for (const auto& c : cases) {
        ikcpcb* kcp = ikcp_create(1, nullptr);
        kcp->lostnum = c.lost;
        kcp->packets = c.packets;
        kcp->rx_rto = c.rto;
        kcp->dup = c.dup;
        kcp->growthrate = c.growth;
        ikcp_adjust_loss(kcp);
        EXPECT_EQ(kcp->dup, c.wantDup) << c.lost << "/" << c.packets << " rto " << c.rto;
        EXPECT_FLOAT_EQ(kcp->growthrate, c.wantGrowth) << c.lost << "/" << c.packets << " rto " << c.rto;
        ikcp_release(kcp);
    }
}

// With nodelay on, rx_minrto is 30, and with it off, 100. The interval stays within 1..5000, and a
// resend of -1 leaves fastresend at 2. ikcp_interval with 0 gives 10, not the 1 that nodelay gave.
TEST(ExtKcpSettings, SettersClampAndRefuse) {
    ikcpcb* kcp = ikcp_create(9, nullptr);
    ikcp_nodelay(kcp, 1, 0, 2, 1);
    EXPECT_EQ(kcp->interval, 1u);
    EXPECT_EQ(kcp->rx_minrto, 30);
    ikcp_nodelay(kcp, 0, 6000, -1, -1);
    EXPECT_EQ(kcp->interval, 5000u);
    EXPECT_EQ(kcp->rx_minrto, 100);
    EXPECT_EQ(kcp->fastresend, 2);
    ikcp_interval(kcp, 0);
    EXPECT_EQ(kcp->interval, 10u);
    // With a receive argument of 0 and a send argument of 64, the receive window stays 128 and the
    // send window reads 32.
    ikcp_wndsize(kcp, 0, 64);
    EXPECT_EQ(kcp->rcv_wnd, 128u);
    EXPECT_EQ(kcp->snd_wnd, 32u);
    EXPECT_EQ(ikcp_wndsize(nullptr, 1, 1), 0);
    // setmtu refuses 49 and 2049 and keeps 1400; 2048 is accepted and gives mss 2048 - 26 = 2022.
    EXPECT_EQ(ikcp_setmtu(kcp, 49), -1);
    EXPECT_EQ(ikcp_setmtu(kcp, 2049), -1);  // the flush block could not hold it
    EXPECT_EQ(kcp->mtu, 1400u);
    EXPECT_EQ(ikcp_setmtu(kcp, 2048), 0);
    EXPECT_EQ(kcp->mss, 2022u);
    EXPECT_EQ(ikcp_checkstate(nullptr, 10), 0);
    const char conv[4] = {0x78, 0x56, 0x34, 0x12};
    // ikcp_getconv reads the first four bytes least significant first.
    EXPECT_EQ(ikcp_getconv(conv), 0x12345678u);
    ikcp_release(kcp);
}

// Without input, an update 1000 ticks after the first makes checkstate with a 1000-tick limit
// report 2.
TEST(ExtKcpSettings, InactivityIsReported) {
    ikcpcb* kcp = ikcp_create(9, nullptr);
    ikcp_update(kcp, 5000);
    EXPECT_EQ(ikcp_checkstate(kcp, 1000), 0);
    ikcp_update(kcp, 6000);
    EXPECT_EQ(ikcp_checkstate(kcp, 1000), 2);
    ikcp_release(kcp);
}

TEST(ExtKcpLog, LinesGoOutOnlyForMaskedClasses) {
    // lines is static so the callback lambda can reach it without a capture.
    static std::vector<std::string> lines;
    lines.clear();
    ikcpcb* kcp = ikcp_create(3, nullptr);
    ikcp_setsid(kcp, 4);
    ikcp_setlog(kcp, IKCP_LOG_INFO, [](const char* line, uint16_t sid, void*) {
        EXPECT_EQ(sid, 4u);
        lines.emplace_back(line);
    });
    // With only IKCP_LOG_INFO in the mask, ikcp_print's lines arrive tagged with stream id 4,
    // while the WASK input below adds none.
    ikcp_print(kcp);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ikcp_print:\n");
    EXPECT_EQ(lines[1], "  conv: 3\n");
    EXPECT_EQ(lines.back(), "  lostnum: 0\n");
    const std::size_t n = lines.size();
    ExtSeg s;
    s.conv = 3;
    s.sid = 4;
    s.cmd = IKCP_CMD_WASK;
    IOBLOCK* b = ioblock_new(IOBLOCK_SIZE);
    ioblock_reset(b, IKCP_SEG_RESERVE);
    const std::string d = s.bytes();
    ioblock_append(b, d.data(), 26);
    ASSERT_EQ(ikcp_input(kcp, b, 26), 0);
    EXPECT_EQ(lines.size(), n);  // class 64 is not in the mask
    ikcp_release(kcp);
}

// A peer echoes any timestamp: a round trip of nearly 2^31 ms must not
// overflow the smoothing (undefined behaviour before) and caps the timeout.
TEST_F(ExtKcp, HugeRoundTripFromACraftedTimestampStaysDefined) {
    ExtSeg ack;
    ack.cmd = IKCP_CMD_ACK;
    // The ts 1000 - 0x7FFFFFFF wraps so that the clock 1000 minus it is 0x7FFFFFFF. Three such
    // samples must leave srtt positive, rttval non-negative and rx_rto at its 60000 cap.
    ack.ts = 1000u - 0x7FFFFFFFu;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(input(ack.bytes()), 0);
    EXPECT_GT(kcp->rx_srtt, 0);
    EXPECT_GE(kcp->rx_rttval, 0);
    EXPECT_EQ(kcp->rx_rto, 60000);
}

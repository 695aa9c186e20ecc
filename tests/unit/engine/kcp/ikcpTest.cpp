/*
 * Tests the plain single-stream KCP engine and its extension for sending every datagram several
 * times. PlainSeg builds raw segments with a 24-byte header (conv, cmd, frg, wnd, ts, sn, una,
 * len) followed by the payload, and commands() walks a datagram by those headers to list its
 * commands. The fixture creates conv 1, sends output into `out`, sets fast mode, updates at time
 * 1000 and clears `out`, so each test sees only its own traffic. Tests with several cases call
 * TearDown and SetUp in a loop so that every case gets a fresh engine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kcp/ikcp.h"
#include "tests/unit/engine/kcp/kcpTestUtil.h"

using namespace hxproxy::kcpplain;
using kcptest::get32;
using kcptest::put16;
using kcptest::put32;

namespace {

// By default this is a single-fragment data segment for conv 1 at sn 0, which
// DataAfterAnAnnouncementIsDelivered shows is delivered as a message.
struct PlainSeg {
    uint32_t conv = 1;
    uint8_t cmd = 81;
    uint8_t frg = 0;
    uint16_t wnd = 128;
    uint32_t ts = 0, sn = 0, una = 0;
    std::string payload;
    int64_t lenOverride = -1;  // declared length word, when it should lie

    // 4+1+1+2+4+4+4+4 makes the 24-byte header, with the length word last.
    std::string bytes() const {
        std::string s;
        put32(s, conv);
        s.push_back(static_cast<char>(cmd));
        s.push_back(static_cast<char>(frg));
        put16(s, wnd);
        put32(s, ts);
        put32(s, sn);
        put32(s, una);
        put32(s,
              lenOverride >= 0 ? static_cast<uint32_t>(lenOverride) : static_cast<uint32_t>(payload.size()));
        return s + payload;
    }
};

std::vector<uint8_t> commands(const std::string& d) {
    std::vector<uint8_t> out;
    std::size_t at = 0;
    // Reads the command at offset 4 and the length at offset 20, then skips header plus payload; a
    // trailing piece shorter than a header ends the walk.
    while (at + 24 <= d.size()) {
        out.push_back(static_cast<uint8_t>(d[at + 4]));
        at += 24 + get32(d, at + 20);
    }
    return out;
}

class PlainKcp : public ::testing::Test {
protected:
    void SetUp() override {
        kcp = ikcp_create(1, &out);
        ASSERT_NE(kcp, nullptr);
        // A captureless lambda; `user` is the &out passed to ikcp_create.
        ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
            static_cast<std::vector<std::string>*>(user)->emplace_back(buf, static_cast<std::size_t>(len));
            return 0;
        });
        ikcp_nodelay(kcp, 1, 10, 2, 1);
        ikcp_update(kcp, 1000);
        out.clear();
    }
    void TearDown() override { ikcp_release(kcp); }
    int input(const std::string& d) { return ikcp_input(kcp, d.data(), static_cast<long>(d.size())); }

    std::vector<std::string> out;
    ikcpcb* kcp = nullptr;
};

}  // namespace

// Through nodelay the interval is bounded to 3..5000, so 1 and 0 both become 3; through
// ikcp_interval the lower bound is 10. In-range values such as 20 are kept.
TEST(PlainKcpSettings, IntervalClamps) {
    ikcpcb* kcp = ikcp_create(1, nullptr);
    const struct {
        bool viaNodelay;
        int value;
        uint32_t stored;
    } cases[] = {{true, 1, 3},   {true, 0, 3},        {true, 6000, 5000},
                 {false, 1, 10}, {false, 6000, 5000}, {true, 20, 20}};
    for (const auto& c : cases) {
        if (c.viaNodelay)
            ikcp_nodelay(kcp, -1, c.value, -1, -1);
        else
            ikcp_interval(kcp, c.value);
        EXPECT_EQ(kcp->interval, c.stored) << c.viaNodelay << " " << c.value;
    }
    // 49 is refused; 1200 gives mss 1176, which is 1200 minus the 24-byte header.
    EXPECT_EQ(ikcp_setmtu(kcp, 49), -1);
    EXPECT_EQ(ikcp_setmtu(kcp, 1200), 0);
    EXPECT_EQ(kcp->mss, 1176u);
    // A receive window of 64 is raised to 128, while the send window takes 512 as given.
    ikcp_wndsize(kcp, 512, 64);
    EXPECT_EQ(kcp->snd_wnd, 512u);
    EXPECT_EQ(kcp->rcv_wnd, 128u);
    ikcp_release(kcp);
}

// The count is clamped to 1..5, and the announcement flag is set only when the result differs from
// 1. 0x103 stores 3 because only its low byte counts.
TEST(PlainKcpSettings, DuplicateCountIsClampedAndAnnouncedOnlyWhenChanged) {
    const struct {
        int count;
        uint8_t stored;
        bool owed;
    } cases[] = {{0, 1, false}, {1, 1, false}, {9, 5, true}, {3, 3, true}, {0x103, 3, true}};
    for (const auto& c : cases) {
        ikcpcb* kcp = ikcp_create(1, nullptr);
        ikcp_setdup(kcp, c.count);
        EXPECT_EQ(kcp->dup, c.stored) << c.count;
        EXPECT_EQ((kcp->probe & IKCP_ASK_CTL_PUSH) != 0, c.owed) << c.count;
        ikcp_release(kcp);
    }
}

// Setting dup directly skips the announcement, so the only output is each datagram repeated three
// times, for an acknowledgement as well as for data.
TEST_F(PlainKcp, EveryDatagramIsSentDupTimes) {
    kcp->dup = 3;
    PlainSeg s;
    s.payload = "abc";
    ASSERT_EQ(input(s.bytes()), 0);
    ikcp_flush(kcp);  // acknowledgement only
    ASSERT_EQ(out.size(), 3u);
    for (const auto& d : out) EXPECT_EQ(commands(d), std::vector<uint8_t>{IKCP_CMD_ACK});
    out.clear();
    ASSERT_EQ(ikcp_send(kcp, "hello", 5), 0);
    ikcp_flush(kcp);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], out[2]);
}

// Until the peer confirms, every flush sends the 27-byte announcement: a CTL_PUSH header with
// length 3 and a three-byte payload, repeated four times like any datagram.
TEST_F(PlainKcp, AnnouncementRepeatsUntilConfirmed) {
    ikcp_setdup(kcp, 4);
    for (int round = 0; round < 3; ++round) {
        out.clear();
        ikcp_flush(kcp);
        ASSERT_FALSE(out.empty());
        const std::string& d = out[0];
        ASSERT_EQ(d.size(), 27u);
        EXPECT_EQ(static_cast<uint8_t>(d[4]), IKCP_CMD_CTL_PUSH);
        EXPECT_EQ(get32(d, 20), 3u);
        EXPECT_EQ(d.substr(24), std::string("\x01\x01\x04", 3));
        EXPECT_EQ(out.size(), 4u);  // every datagram four times now
    }
    PlainSeg ack;
    ack.cmd = IKCP_CMD_CTL_ACK;
    ASSERT_EQ(input(ack.bytes()), 0);
    out.clear();
    ikcp_flush(kcp);
    // After the CTL_ACK nothing is owed and no data is pending, so the flush sends nothing.
    EXPECT_TRUE(out.empty());
}

// A valid announcement from the peer sets the local count, clamped the same way as setdup, and
// owes a CTL_ACK. The malformed options leave dup at 1 and owe no acknowledgement.
TEST_F(PlainKcp, ReceivedAnnouncementSetsTheCountAndIsConfirmed) {
    const struct {
        std::string options;
        uint8_t dup;
        bool confirmed;
    } cases[] = {
        {std::string("\x01\x01\x00", 3), 1, true},
        {std::string("\x01\x01\xC8", 3), 5, true},
        {std::string("\x01\x01\x02", 3), 2, true},
        {std::string("\x07\x02\x09\x09\x01\x01\x03", 7), 3, true},  // unknown option skipped
        {std::string("\x01\x00", 2), 1, false},                     // empty value
        {std::string("\x01\x05\x02", 3), 1, false},                 // longer than what remains
    };
    for (const auto& c : cases) {
        // Resets the engine for each case, since the fixture runs only once per test.
        TearDown();
        SetUp();
        ikcp_setdup(kcp, 2);  // our own owed announcement
        PlainSeg push;
        push.cmd = IKCP_CMD_CTL_PUSH;
        push.payload = c.options;
        ASSERT_EQ(input(push.bytes()), 0);
        if (c.confirmed) {
            EXPECT_EQ(kcp->dup, c.dup);
            out.clear();
            ikcp_flush(kcp);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(commands(out[0]), std::vector<uint8_t>{IKCP_CMD_CTL_ACK});
            EXPECT_EQ(kcp->probe, 0u);
        } else {
            EXPECT_EQ(kcp->probe & IKCP_ASK_CTL_ACK, 0u);
        }
    }
}

// Input goes on past a control segment in the same datagram and delivers the data after it.
TEST_F(PlainKcp, DataAfterAnAnnouncementIsDelivered) {
    PlainSeg push;
    push.cmd = IKCP_CMD_CTL_PUSH;
    push.payload = std::string("\x01\x01\x02", 3);
    PlainSeg data;
    data.payload = "after";
    ASSERT_EQ(input(push.bytes() + data.bytes()), 0);
    char buf[16];
    ASSERT_EQ(ikcp_recv(kcp, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "after");
}

// 127 fragments of mss bytes are the limit; one more byte needs a 128th fragment and gets -2,
// while a negative length gets -1.
TEST_F(PlainKcp, FragmentLimitIs127) {
    const std::string ok(127 * kcp->mss, 'f');
    EXPECT_EQ(ikcp_send(kcp, ok.data(), static_cast<int>(ok.size())), 0);
    const std::string tooMany(127 * kcp->mss + 1, 'f');
    EXPECT_EQ(ikcp_send(kcp, tooMany.data(), static_cast<int>(tooMany.size())), -2);
    EXPECT_EQ(ikcp_send(kcp, ok.data(), -1), -1);
}

TEST_F(PlainKcp, SmallBufferKeepsTheMessage) {
    PlainSeg s;
    s.payload = std::string(50, 'r');
    ASSERT_EQ(input(s.bytes()), 0);
    char buf[64];
    // A 10-byte buffer for 50 bytes gives -3 and keeps the message; a negative length peeks
    // without removing it.
    EXPECT_EQ(ikcp_recv(kcp, buf, 10), -3);
    EXPECT_EQ(ikcp_recv(kcp, buf, -64), 50);  // peek
    EXPECT_EQ(ikcp_recv(kcp, buf, 64), 50);
    EXPECT_EQ(ikcp_recv(kcp, buf, 64), -1);
}

// Segments are applied in order until the first bad one, which sets the return code while earlier
// good segments stay queued.
TEST_F(PlainKcp, MalformedInputStopsAtTheFirstBadSegment) {
    PlainSeg good;
    good.payload = "ok";
    PlainSeg bad80 = good;
    bad80.cmd = 80;
    bad80.sn = 1;
    PlainSeg negative = good;
    negative.sn = 1;
    negative.lenOverride = 0xFFFFFFFBu;  // -5 as a signed length
    PlainSeg truncated = good;
    truncated.sn = 1;
    truncated.lenOverride = 40;
    PlainSeg foreign = good;
    foreign.conv = 2;

    const struct {
        std::string datagram;
        int result;
        int applied;
    } cases[] = {
        {good.bytes().substr(0, 23), -1, 0},       {foreign.bytes(), -1, 0},
        {good.bytes() + bad80.bytes(), -3, 1},     {good.bytes() + negative.bytes(), -2, 1},
        {good.bytes() + truncated.bytes(), -2, 1},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        EXPECT_EQ(input(c.datagram), c.result);
        EXPECT_EQ(static_cast<int>(kcp->nrcv_que), c.applied);
    }
}

// Nine pending acknowledgements leave the list's capacity at 16 after doubling.
TEST_F(PlainKcp, AcknowledgementListGrowsByDoubling) {
    std::string d;
    for (uint32_t sn = 0; sn < 9; ++sn) {
        PlainSeg s;
        s.sn = sn;
        s.payload = "x";
        d += s.bytes();
    }
    ASSERT_EQ(input(d), 0);
    EXPECT_EQ(kcp->ackcount, 9u);
    EXPECT_EQ(kcp->ackblock, 16u);
}

namespace {
// -1 means no limit, a positive value allows that many more allocations, and 0 makes every
// allocation fail.
int g_allocsLeft = -1;
void* failingMalloc(std::size_t n) {
    if (g_allocsLeft == 0) return nullptr;
    if (g_allocsLeft > 0) --g_allocsLeft;
    return std::malloc(n);
}
}  // namespace

// Three mss-sized fragments need three allocations; with two allowed, the third fails, and the
// send gives -2 and keeps only "first" queued, so no partial message remains.
TEST_F(PlainKcp, MessageIsQueuedWholeOrNotAtAll) {
    ASSERT_EQ(ikcp_send(kcp, "first", 5), 0);
    g_allocsLeft = 2;
    ikcp_allocator(failingMalloc, std::free);
    const std::string three(3 * kcp->mss, 't');
    const int r = ikcp_send(kcp, three.data(), static_cast<int>(three.size()));
    // The default allocator is restored at once, so every later allocation and the release in
    // TearDown use it.
    ikcp_allocator(nullptr, nullptr);
    g_allocsLeft = -1;
    EXPECT_EQ(r, -2);
    EXPECT_EQ(kcp->nsnd_que, 1u);
    EXPECT_EQ(ikcp_send(kcp, three.data(), static_cast<int>(three.size())), 0);
    EXPECT_EQ(kcp->nsnd_que, 4u);
}

TEST_F(PlainKcp, HugeRoundTripFromACraftedTimestampStaysDefined) {
    PlainSeg ack;
    ack.cmd = IKCP_CMD_ACK;
    // The ack's timestamp is 0x7FFFFFFF behind the current 1000, the largest positive 32-bit
    // difference, so the measured round trip is as large as it can be.
    ack.ts = 1000u - 0x7FFFFFFFu;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(input(ack.bytes()), 0);
    EXPECT_GT(kcp->rx_srtt, 0);
    EXPECT_GE(kcp->rx_rttval, 0);
    // The retransmission timeout is held at its 60000 ceiling.
    EXPECT_EQ(kcp->rx_rto, 60000);
}

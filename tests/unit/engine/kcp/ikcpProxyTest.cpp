/*
 * Tests the multi-stream proxy layer of the extended KCP engine, where one ikcp_proxy per side
 * carries many streams, each tagged with a sid, inside one conversation. The fixture builds a
 * sender and a receiver with the same fast settings, and each writes its outgoing datagrams into
 * its own Recorder. Tests queue data with sendTagged, move what the sender recorded into the
 * receiver with deliverAll, and read with recv, either from the ready queue (id 0) or from one
 * stream by id. Hand-made malformed segments come from ExtSeg. SetUp leaves both clocks at 100, so
 * later updates must pass larger times.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kcp/ikcpProxy.h"
#include "tests/unit/engine/kcp/kcpTestUtil.h"

using namespace hxproxy::kcpext;
using namespace kcptest;

namespace {

// Conversation id shared by both ends; the foreign case shows that input carrying any other conv
// is rejected.
constexpr uint32_t kConv = 0x11223344;

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each end records into its own Recorder, and deliverAll moves only `sent`, so what the
        // receiver emits lands in `back` and never reaches the sender unless a test feeds it
        // there.
        sender = ikcp_create_proxy(kConv, &sent);
        receiver = ikcp_create_proxy(kConv, &back);
        ikcp_setoutput_proxy(sender, recordExt);
        ikcp_setoutput_proxy(receiver, recordExt);
        // Nodelay on, interval 10, fast resend after 2 skips, congestion window off.
        ikcp_nodelay_proxy(sender, 1, 10, 2, 1);
        ikcp_nodelay_proxy(receiver, 1, 10, 2, 1);
        // Sets the starting time; InactiveStreamsTimeOut measures idleness from this 100.
        ikcp_update_proxy(sender, 100);
        ikcp_update_proxy(receiver, 100);
    }
    void TearDown() override {
        ikcp_release_proxy(sender);
        ikcp_release_proxy(receiver);
    }

    // Sends a message tagged with its stream id and flushes that stream.
    void sendTagged(uint32_t id, const std::string& body) {
        // The id prefix lets a recv result show which stream served it; id 7 with "hello" becomes
        // "7:hello".
        const std::string msg = std::to_string(id) + ":" + body;
        ASSERT_EQ(ikcp_send_proxy(sender, msg.data(), static_cast<int>(msg.size()), id), 0);
        // Flushing only this stream puts its datagram in sent.datagrams at once, with no need to
        // advance the clock.
        ikcp_flush_proxy(sender, id);
    }
    void deliverAll() {
        for (const auto& d : sent.datagrams)
            ikcp_input_proxy(receiver, d.data(), static_cast<long>(d.size()));
        // Clearing stops a later deliverAll from feeding the same datagrams twice.
        sent.datagrams.clear();
    }
    std::string recv(uint32_t id = 0, int cap = 4096) {
        // The buffer keeps at least one byte so data() stays valid for a zero or negative cap,
        // which is still passed on unchanged.
        std::string buf(static_cast<std::size_t>(cap > 0 ? cap : 1), '\0');
        const int n = ikcp_recv_proxy(receiver, buf.data(), cap, id);
        // Errors come back as "<n>" so tests check payloads and codes with one string comparison;
        // the tests expect -1 for nothing to read and -3 for a buffer too small.
        return n < 0 ? "<" + std::to_string(n) + ">" : buf.substr(0, static_cast<std::size_t>(n));
    }

    Recorder sent, back;
    ikcp_proxy* sender = nullptr;
    ikcp_proxy* receiver = nullptr;
};

}  // namespace

TEST_F(ProxyTest, ShortOrForeignDatagramsCreateNothing) {
    ExtSeg good;
    good.conv = kConv;
    good.sid = 3;
    good.payload = "x";
    ExtSeg foreign = good;
    foreign.conv = kConv + 1;
    ExtSeg badCmd = good;
    badCmd.cmd = 99;
    ExtSeg truncated = good;
    truncated.lenOverride = 9;
    ExtSeg mixed = good;
    mixed.sid = 4;

    // Too short for a header (6 and 20 bytes), wrong conv, unknown command 99, a declared length
    // of 9 over a one-byte payload, and one datagram mixing sids 3 and 4.
    const std::string cases[] = {
        good.bytes().substr(0, 6), good.bytes().substr(0, 20),   foreign.bytes(), badCmd.bytes(),
        truncated.bytes(),         good.bytes() + mixed.bytes(),
    };
    for (const auto& d : cases)
        EXPECT_EQ(ikcp_input_proxy(receiver, d.data(), static_cast<long>(d.size())), -1);
    // No stream exists even after the mixed case, so its valid sid 3 segment created nothing when
    // the datagram as a whole was refused.
    EXPECT_EQ(receiver->streamnum, 0u);
    EXPECT_EQ(ikcp_input_proxy(nullptr, good.bytes().data(), 27), -1);
    EXPECT_EQ(ikcp_input_proxy(receiver, nullptr, 27), -1);
}

// The first datagram of an unseen sid creates the stream and sets inqueue, so recv through the
// ready queue serves it without knowing the id.
TEST_F(ProxyTest, UnknownStreamIsCreatedQueuedAndServed) {
    sendTagged(7, "hello");
    deliverAll();
    EXPECT_EQ(receiver->streamnum, 1u);
    ikcpcb* s = ikcp_find_stream_proxy(receiver, 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sid, 7u);
    EXPECT_EQ(s->inqueue, 1u);
    EXPECT_EQ(recv(), "7:hello");
    EXPECT_EQ(recv(), "<-1>");
}

// The expected order 5, 9, 5, 9 shows that a stream served from the ready queue goes to the back
// while it still holds messages, instead of being drained first.
TEST_F(ProxyTest, ReadyQueueServesStreamsInTurn) {
    sendTagged(5, "a");
    sendTagged(5, "b");
    sendTagged(9, "c");
    sendTagged(9, "d");
    deliverAll();
    EXPECT_EQ(recv(), "5:a");
    EXPECT_EQ(recv(), "9:c");
    EXPECT_EQ(recv(), "5:b");
    EXPECT_EQ(recv(), "9:d");
    EXPECT_EQ(recv(), "<-1>");
    // Once drained, each stream's inqueue flag is cleared and the queue is empty, so a later
    // datagram can queue it again.
    EXPECT_EQ(ikcp_find_stream_proxy(receiver, 5)->inqueue, 0u);
    EXPECT_EQ(ikcp_find_stream_proxy(receiver, 9)->inqueue, 0u);
    EXPECT_TRUE(kcp_queue_empty(&receiver->ready));
}

// "3:" plus 100 bytes makes 102, which fails with -3 in 50 bytes both through the queue and by id;
// the message stays and is then read in full, ahead of "3:next".
TEST_F(ProxyTest, SmallReceiveBufferKeepsTheMessage) {
    sendTagged(3, std::string(100, 'm'));
    sendTagged(3, "next");
    deliverAll();
    EXPECT_EQ(recv(0, 50), "<-3>");
    EXPECT_EQ(recv(3, 50), "<-3>");
    EXPECT_EQ(ikcp_peeksize_proxy(receiver, 3), 102);
    EXPECT_EQ(recv(0), "3:" + std::string(100, 'm'));
    EXPECT_EQ(recv(3), "3:next");
}

// A peer may fragment a message past what one block holds: no receive can
// take it whole, so it is dropped, and neither its stream nor the others wait
// behind it.
TEST_F(ProxyTest, MessageNoReceiveCanTakeIsDroppedAndTheQueueMovesOn) {
    // 2400 bytes split into two 1200-byte fragments; frg counts the fragments still to come, so 1
    // then 0.
    const std::string big(2400, 'B');
    auto segment = [](uint16_t sid, uint8_t frg, uint32_t sn, std::string payload) {
        ExtSeg seg;
        seg.conv = kConv;
        seg.sid = sid;
        seg.frg = frg;
        seg.sn = sn;
        seg.payload = std::move(payload);
        return seg.bytes();
    };
    struct Case {
        const char* name;
        uint32_t id;
        std::vector<std::string> expected;
    };
    // In the ready-queue pass stream 3 comes before stream 4 because its first datagram queued it
    // earlier; reading by id 3 never sees "other".
    const Case cases[] = {
        {"ready queue", 0, {"after", "other", "<-1>"}},
        {"by id", 3, {"after", "<-1>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Id 0 releases every stream, so each pass starts with no streams and no ready entries.
        ikcp_release_stream_proxy(receiver, 0);
        // Stream 3 uses sn 0 and 1 for the oversized message and sn 2 for "after"; stream 4 has
        // its own sequence starting at 0.
        const std::string datagrams[] = {
            segment(3, 1, 0, big.substr(0, 1200)),
            segment(3, 0, 1, big.substr(1200)),
            segment(4, 0, 0, "other"),
            segment(3, 0, 2, "after"),
        };
        for (const auto& d : datagrams)
            ASSERT_EQ(ikcp_input_proxy(receiver, d.data(), static_cast<long>(d.size())), 0);
        // Each list starts with "after", so the two oversized fragments never come out of any
        // receive.
        for (const std::string& expected : c.expected) EXPECT_EQ(recv(c.id), expected);
    }
}

// A refused send still leaves the stream it created, so streamnum counts stream 12.
TEST_F(ProxyTest, OversizedSendLeavesTheNewStream) {
    const std::string big(2000, 'b');
    EXPECT_EQ(ikcp_send_proxy(sender, big.data(), 2000, 12), -1);
    EXPECT_EQ(sender->streamnum, 1u);
    EXPECT_NE(ikcp_find_stream_proxy(sender, 12), nullptr);
    const std::string fits(IKCP_PROXY_MAX_MESSAGE, 'f');
    EXPECT_EQ(ikcp_send_proxy(sender, fits.data(), IKCP_PROXY_MAX_MESSAGE, 12), -1);  // above mss 1374
    // Null data and a negative length are refused as well.
    EXPECT_EQ(ikcp_send_proxy(sender, nullptr, 3, 12), -1);
    EXPECT_EQ(ikcp_send_proxy(sender, "abc", -1, 12), -1);
}

// Any nonzero count is stored as the flag 1, so 3 becomes 1. Id 0 turns it on for the container
// and for stream 1, but turning it off through id 0 changes only the container default, so stream
// 1 keeps 1. Stream 2, created afterwards, inherits 0, and id 2 targets that stream alone.
TEST_F(ProxyTest, DuplicateSettingIsAFlag) {
    sendTagged(1, "x");
    ikcp_setdup_proxy(sender, 3, 0);
    EXPECT_EQ(sender->dup, 1u);
    EXPECT_EQ(ikcp_find_stream_proxy(sender, 1)->dup, 1u);
    ikcp_setdup_proxy(sender, 0, 0);
    EXPECT_EQ(sender->dup, 0u);
    EXPECT_EQ(ikcp_find_stream_proxy(sender, 1)->dup, 1u);
    sendTagged(2, "y");
    EXPECT_EQ(ikcp_find_stream_proxy(sender, 2)->dup, 0u);
    ikcp_setdup_proxy(sender, 2, 2);
    EXPECT_EQ(ikcp_find_stream_proxy(sender, 2)->dup, 1u);
}

// A stream created while dup is on opens with a CTL_PUSH announcement; the receiving stream adopts
// the flag and its next flush confirms with a CTL_ACK, which lands in `back`.
TEST_F(ProxyTest, DuplicateRequestLeavesWithTheNewStream) {
    ikcp_setdup_proxy(sender, 1, 0);
    sendTagged(4, "z");
    ASSERT_FALSE(sent.datagrams.empty());
    EXPECT_EQ(decodeExt(sent.datagrams[0]).cmd, IKCP_CMD_CTL_PUSH);
    deliverAll();
    ikcpcb* peer = ikcp_find_stream_proxy(receiver, 4);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->dup, 1u);
    // 110 is one interval of 10 after SetUp's time of 100.
    ikcp_update_proxy(receiver, 110);
    bool confirmed = false;
    for (const auto& d : back.datagrams)
        for (uint8_t c : extCommands(d)) confirmed |= c == IKCP_CMD_CTL_ACK;
    EXPECT_TRUE(confirmed);
}

// The count covers streams in IKCP_STATE_DEAD; a null proxy gives -1.
TEST_F(ProxyTest, ExceptionCountsDeadStreams) {
    EXPECT_EQ(ikcp_exception_proxy(sender), 0);
    EXPECT_EQ(ikcp_exception_proxy(nullptr), -1);
    sendTagged(1, "a");
    sendTagged(2, "b");
    sendTagged(3, "c");
    // The state is forced directly because no shown path kills a stream.
    ikcp_find_stream_proxy(sender, 2)->state = IKCP_STATE_DEAD;
    EXPECT_EQ(ikcp_exception_proxy(sender), 1);
}

// Releasing one id removes it both from the stream count and from the ready queue; id 0 empties
// everything, leaving `streams` null.
TEST_F(ProxyTest, ReleaseAllAndOne) {
    sendTagged(1, "a");
    sendTagged(2, "b");
    deliverAll();
    ikcp_release_stream_proxy(receiver, 2);
    EXPECT_EQ(receiver->streamnum, 1u);
    EXPECT_EQ(kcp_queue_size(&receiver->ready), 1);
    ikcp_release_stream_proxy(receiver, 0);
    EXPECT_EQ(receiver->streamnum, 0u);
    EXPECT_EQ(receiver->streams, nullptr);
    EXPECT_TRUE(kcp_queue_empty(&receiver->ready));
    EXPECT_EQ(recv(), "<-1>");
}

// Flushing with id 0 visits streams in creation order, not id order; sid 300 also shows that ids
// above 255 keep their full 16-bit value.
TEST_F(ProxyTest, StreamsAreVisitedInCreationOrder) {
    for (uint32_t id : {9u, 5u, 300u, 7u}) {
        const std::string m = "m";
        ASSERT_EQ(ikcp_send_proxy(sender, m.data(), 1, id), 0);
    }
    ikcp_flush_proxy(sender, 0);
    std::vector<uint16_t> order;
    for (const auto& d : sent.datagrams) order.push_back(decodeExt(d).sid);
    EXPECT_EQ(order, (std::vector<uint16_t>{9, 5, 300, 7}));
}

// With a limit of 2, the datagram for the third sid is dropped without creating a stream.
TEST_F(ProxyTest, StreamCountIsBounded) {
    ikcp_setmaxstreams_proxy(receiver, 2);
    for (uint32_t id : {1u, 2u, 3u}) sendTagged(id, "s");
    deliverAll();
    EXPECT_EQ(receiver->streamnum, 2u);
    EXPECT_EQ(ikcp_find_stream_proxy(receiver, 3), nullptr);
}

// The ready queue holds 1024 ids, so streams 1025 to 1030 are created but not queued (inqueue 0)
// and can still be read by id.
TEST_F(ProxyTest, StreamsBeyondTheQueueAreReachableByIdAndQueuedLater) {
    constexpr uint32_t kStreams = 1030;
    for (uint32_t id = 1; id <= kStreams; ++id) sendTagged(id, "q");
    deliverAll();
    EXPECT_EQ(receiver->streamnum, kStreams);
    EXPECT_EQ(kcp_queue_size(&receiver->ready), 1024);
    EXPECT_EQ(ikcp_find_stream_proxy(receiver, 1030)->inqueue, 0u);
    EXPECT_EQ(recv(1030), "1030:q");
    // Queued streams are served in arrival order, 1 through 1024.
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(recv(), std::to_string(i + 1) + ":q");
    EXPECT_EQ(recv(), "<-1>");
    // Once there is room, the next datagram of a stream left out queues it.
    sendTagged(1029, "r");
    deliverAll();
    EXPECT_EQ(recv(), "1029:q");
    EXPECT_EQ(recv(), "1029:r");
}

// Timeout removes streams idle longer than the limit and returns how many it removed. Stream 1 was
// last active at 100, which is 4900 before 5000; stream 2 sent at 5000.
TEST_F(ProxyTest, InactiveStreamsTimeOut) {
    sendTagged(1, "a");
    sendTagged(2, "b");
    ikcp_update_proxy(sender, 5000);
    sendTagged(2, "c");  // sending keeps stream 2 active
    EXPECT_EQ(ikcp_timeout_proxy(sender, 3000), 1);
    EXPECT_EQ(sender->streamnum, 1u);
    EXPECT_EQ(ikcp_find_stream_proxy(sender, 1), nullptr);
    EXPECT_NE(ikcp_find_stream_proxy(sender, 2), nullptr);
}

// Container settings reach stream 1, which already exists, and stream 2, created later, while
// SetUp's interval of 10 stays in place.
TEST_F(ProxyTest, SettingsReachExistingAndLaterStreams) {
    sendTagged(1, "a");
    EXPECT_EQ(ikcp_setmtu_proxy(sender, 1000), 0);
    ikcp_wndsize_proxy(sender, 256, 512);
    sendTagged(2, "b");
    for (uint32_t id : {1u, 2u}) {
        ikcpcb* s = ikcp_find_stream_proxy(sender, id);
        EXPECT_EQ(s->mtu, 1000u);
        EXPECT_EQ(s->snd_wnd, 256u);
        EXPECT_EQ(s->rcv_wnd, 512u);
        EXPECT_EQ(s->interval, 10u);
    }
    EXPECT_EQ(ikcp_setmtu_proxy(nullptr, 1000), -1);
    // The test expects 2, one unacknowledged segment from each stream.
    EXPECT_EQ(ikcp_waitsnd_proxy(sender), 2);
}

TEST_F(ProxyTest, PrintGoesToTheContainerLog) {
    // The line store is static so that a captureless lambda, which converts to the plain function
    // pointer setlog takes, can reach it.
    static std::vector<std::string> lines;
    lines.clear();
    ikcp_setlog_proxy(sender, 0, 0, [](const char* line, uint16_t, void*) { lines.emplace_back(line); });
    ikcp_print_proxy(sender);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "KCP Proxy Info:\n");
    // 287454020 is kConv written in decimal.
    EXPECT_EQ(lines[1], "Conv: 287454020\n");
    EXPECT_EQ(lines[10], "StreamNum: 0\n");
}

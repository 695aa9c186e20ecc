// The lossy forwarder's decisions, in virtual time.
#include <gtest/gtest.h>

#include "tests/support/peers/lossyForwarder.h"

using namespace hxtest;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// An IPv4 header to `destination` carrying a sequence number.
Bytes packet(uint32_t destination, uint16_t seq, size_t size = 40) {
    // Sets only what the forwarder and seqOf read. Byte 0 is 0x45 (IPv4 with a 20-byte header),
    // bytes 2–3 hold the big-endian total length and bytes 16–19 the destination. The sequence
    // number sits at bytes 20–21, just past the header, and the rest stays zero.
    Bytes p(size, 0);
    p[0] = 0x45;
    p[2] = uint8_t(size >> 8);
    p[3] = uint8_t(size);
    p[16] = uint8_t(destination >> 24);
    p[17] = uint8_t(destination >> 16);
    p[18] = uint8_t(destination >> 8);
    p[19] = uint8_t(destination);
    p[20] = uint8_t(seq >> 8);
    p[21] = uint8_t(seq);
    return p;
}

constexpr uint32_t kRelay = 0x0AEB0102;   // 10.235.1.2
constexpr uint32_t kClient = 0x0AEB0001;  // 10.235.0.1

// Reads back the big-endian sequence number that packet wrote at bytes 20–21.
uint16_t seqOf(const Bytes& p) {
    return uint16_t(p[20] << 8 | p[21]);
}

// Sends `count` packets 1 ms apart and returns the sequence numbers in the
// order they leave.
std::vector<uint16_t> drive(LossyForwarder& f, uint32_t destination, uint16_t count, size_t size = 40) {
    std::vector<uint16_t> out;
    auto now = LossyClock::time_point{} + 1s;
    Bytes taken;
    // Each packet is admitted and then everything due at that instant is drained, so a packet
    // without delay leaves in the same step it entered.
    for (uint16_t i = 0; i < count; ++i, now += 1ms) {
        const Bytes p = packet(destination, i, size);
        f.admit(p.data(), p.size(), now);
        while (f.takeDue(now, taken)) out.push_back(seqOf(taken));
    }
    // After the last admit, time keeps stepping 1 ms, for at most 1000 steps, until the queue is
    // empty. A packet held longer than that is left out of the result.
    for (int i = 0; i < 1000 && f.queued(); ++i, now += 1ms) {
        while (f.takeDue(now, taken)) out.push_back(seqOf(taken));
    }
    return out;
}

}  // namespace

TEST(LossyForwarderTest, TheSameSeedLosesTheSamePackets) {
    auto run = [](const char* rule) {
        // The second argument is the queue bound; 100000 leaves room for all 5000 packets.
        LossyForwarder f({LossyRule::parse(rule)}, 100000);
        return drive(f, kRelay, 5000);
    };
    const auto a = run("10.235.1.0/24,loss=0.1,seed=42");
    EXPECT_EQ(a, run("10.235.1.0/24,loss=0.1,seed=42"));
    EXPECT_NE(a, run("10.235.1.0/24,loss=0.1,seed=43"));
    // 5000 packets at loss 0.1 should lose about 500; the tolerance accepts 400 to 600 lost.
    EXPECT_NEAR(double(5000 - a.size()) / 5000, 0.1, 0.02);
    // What passes keeps its order.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
}

TEST(LossyForwarderTest, RulesChooseByDestinationAndKeepTheirOwnGenerators) {
    LossyForwarder f({LossyRule::parse("10.235.1.0/24,loss=1"), LossyRule::parse("10.235.0.0/24,delay=5")},
                     1000);
    EXPECT_TRUE(drive(f, kRelay, 10).empty());
    const auto toClient = drive(f, kClient, 10);
    EXPECT_EQ(toClient.size(), 10u);
    // No rule: straight through.
    EXPECT_EQ(drive(f, 0x0A000001, 10).size(), 10u);
    // The counters are kept per rule, in the order the rules were given, plus one count for
    // packets that matched no rule.
    const auto c = f.counters();
    EXPECT_EQ(c["rules"][0]["lost"], 10);
    EXPECT_EQ(c["rules"][1]["forwarded"], 10);
    EXPECT_EQ(c["unmatched"], 10);
}

TEST(LossyForwarderTest, DelayJitterAndReorder) {
    // A delay of 20 plus a jitter of up to 10 puts the release between 20 and 30 ms after
    // admission.
    LossyForwarder delayed({LossyRule::parse("10.235.1.0/24,delay=20,jitter=10")}, 1000);
    const auto start = LossyClock::time_point{} + 1s;
    const Bytes p = packet(kRelay, 1);
    ASSERT_TRUE(delayed.admit(p.data(), p.size(), start));
    ASSERT_TRUE(delayed.nextRelease());
    EXPECT_GE(*delayed.nextRelease() - start, 20ms);
    EXPECT_LE(*delayed.nextRelease() - start, 30ms);
    Bytes out;
    // At 19 ms the packet is not yet due, just below the 20 ms minimum.
    EXPECT_FALSE(delayed.takeDue(start + 19ms, out));
    // Jitter alone never reorders.
    LossyForwarder jitter({LossyRule::parse("10.235.1.0/24,delay=2,jitter=30,seed=5")}, 1000);
    const auto order = drive(jitter, kRelay, 500);
    EXPECT_EQ(order.size(), 500u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    // reorder=0.2 with gap=5 lets packets overtake each other, while all 500 still come out.
    LossyForwarder reorder({LossyRule::parse("10.235.1.0/24,reorder=0.2,gap=5,seed=9")}, 1000);
    const auto shuffled = drive(reorder, kRelay, 500);
    EXPECT_EQ(shuffled.size(), 500u);
    EXPECT_FALSE(std::is_sorted(shuffled.begin(), shuffled.end()));
    // Expects more than 50 of the 500 packets reordered, well under the roughly 100 a 0.2 rate
    // gives.
    EXPECT_GT(reorder.counters()["rules"][0]["reordered"].get<int>(), 50);
}

TEST(LossyForwarderTest, SizeLimitAndBoundedQueue) {
    // max=1000 is inclusive: 1001-byte packets are all refused and 1000-byte ones all pass, so
    // too_big counts only the first 10.
    LossyForwarder sized({LossyRule::parse("10.235.1.0/24,max=1000")}, 1000);
    EXPECT_EQ(drive(sized, kRelay, 10, 1001).size(), 0u);
    EXPECT_EQ(drive(sized, kRelay, 10, 1000).size(), 10u);
    EXPECT_EQ(sized.counters()["rules"][0]["too_big"], 10);

    // A queue bound of 4 with delay=100 keeps every admitted packet queued, so the fifth admit at
    // the same instant overflows.
    LossyForwarder small({LossyRule::parse("10.235.1.0/24,delay=100")}, 4);
    const Bytes p = packet(kRelay, 1);
    const auto now = LossyClock::time_point{} + 1s;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(small.admit(p.data(), p.size(), now));
    EXPECT_FALSE(small.admit(p.data(), p.size(), now));
    EXPECT_EQ(small.counters()["rules"][0]["overflow"], 1);
}

TEST(LossyForwarderTest, BadRulesAreRefused) {
    // In order: a prefix longer than 32, no address, loss above 1, an unknown key, a negative
    // delay, and a key without a value.
    for (const char* bad : {"10.235.1.0/33", "not-an-address", "10.0.0.0/8,loss=2", "10.0.0.0/8,colour=red",
                            "10.0.0.0/8,delay=-1", "10.0.0.0/8,loss"}) {
        EXPECT_THROW(LossyRule::parse(bad), std::invalid_argument) << bad;
    }
}

// The damage meter's framing on byte spans: varints, frame lengths,
// resynchronisation, compressed frames and a connection's pending bytes.
#include <gtest/gtest.h>

#include <memory>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/config/game/star_resonance/dps/dpsStream.h"

namespace {

using hxproxy::ByteSpan;
using hxproxy::PlayerDamage;
using hxproxy::StarResonanceDpsService;
using namespace dpsstream;

constexpr uint64_t kPlayer = 1001;
constexpr uint64_t kMonster = 9000;

class DpsFramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_shared<StarResonanceDpsService>();
        service->addPlayerInfo(kPlayer, "Alice");
    }

    uint64_t damage(const std::string& name = "Alice") const {
        PlayerDamage record;
        return service->getPlayerDamageCopy(name, record) ? record.totalDamage : 0;
    }

    size_t process(const Bytes& data) { return service->processTCPBuffer(ByteSpan(data)); }

    std::shared_ptr<StarResonanceDpsService> service;
};

TEST(DpsVarintTest, DecodesUpToTenBytesAndStopsAtTheEnd) {
    struct Case {
        const char* what;
        Bytes bytes;
        uint64_t value;
        uint32_t length;
    };
    const Bytes tenClear = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    const Bytes tenSet = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00};
    const Case cases[] = {
        {"one byte", {0x05}, 5, 1},
        {"two bytes", {0xac, 0x02}, 300, 2},
        {"ten bytes, tenth without bit 7", tenClear, UINT64_MAX, 10},
        {"ten bytes, tenth with bit 7", tenSet, 0, 0},
        {"cut inside the number", {0x80, 0x80}, 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        const hxproxy::Varint v = hxproxy::decodeVarint(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(v.length, c.length) << c.what;
        EXPECT_EQ(v.value, c.value) << c.what;
    }
    // The frame length is v + L - 4 in 32 bits, L in the high half.
    const Bytes two = varint(65536);
    EXPECT_EQ(hxproxy::GetPayloadLength(two.data(), two.size()), (uint64_t(3) << 32) | 65535u);
    const Bytes three = {0x03};
    EXPECT_EQ(hxproxy::GetPayloadLength(three.data(), three.size()), (uint64_t(1) << 32) | 0u);
    EXPECT_EQ(hxproxy::GetPayloadLength(tenSet.data(), tenSet.size()), 0u);
}

TEST(DpsMagicTest, ResyncKeepsThePatternAtTheHeadOrDropsEverything) {
    const Bytes magic = pattern();
    struct Case {
        Bytes data;
        size_t dropped;
    };
    const Case cases[] = {
        {{0x00, 0xaa, 0x06, 0x00, 0x36, 0x01}, 2},
        {{0x06, 0x00, 0x36, 0x06, 0x00, 0x36}, 3},  // the head itself is never a match
        {{0x06, 0x00, 0x36, 0x01}, 4},
        {{0x06, 0x00, 0x36}, 3},  // not longer than the pattern: emptied
        {{0x01, 0x02, 0x03, 0x04, 0x06, 0x00}, 6},
    };
    for (const Case& c : cases) {
        auto buffer = hxproxy::newBuffer(static_cast<uint32_t>(c.data.size()));
        buffer->write(c.data.data(), c.data.size());
        hxproxy::findNextMagicBytes(*buffer, ByteSpan(magic));
        EXPECT_EQ(buffer->size(), c.data.size() - c.dropped);
        if (!buffer->empty()) {
            EXPECT_EQ(0, std::memcmp(buffer->c_data(), magic.data(), 3));
        }
    }
}

TEST_F(DpsFramingTest, FrameLengthsAtTheirLimits) {
    // Length 1: the frame is its own varint and carries nothing.
    EXPECT_EQ(process({0x04}), 1u);
    // Length 0 and 65536 are invalid: everything up to the next pattern goes.
    EXPECT_EQ(process({0x03, 0xaa, 0xbb}), 3u);
    Bytes big = cat({varint(65537), Bytes(100, 0)});
    EXPECT_EQ(process(big), big.size());

    // Length 65535: a hit at the end of a long frame is counted once it is whole.
    Bytes body = hit(kPlayer, kMonster, 77);
    Bytes list = message(body);
    Bytes frameBody = cat({list, Bytes(65535 - 3 - list.size(), 0)});
    Bytes frame = cat({varint(frameBody.size() + 4), frameBody});
    ASSERT_EQ(frame.size(), 65535u);
    // The first message of a frame is the whole frame: its body is the list
    // above behind the filler, which nothing parses.
    EXPECT_EQ(process(Bytes(frame.begin(), frame.end() - 1)), 0u);
    EXPECT_EQ(process(frame), 65535u);
    EXPECT_EQ(damage(), 0u);

    EXPECT_EQ(process(plainFrame(body)), plainFrame(body).size());
    EXPECT_EQ(damage(), 77u);
}

TEST_F(DpsFramingTest, IncompleteAndUndecodableHeadsWaitForMore) {
    const Bytes frame = plainFrame(hit(kPlayer, kMonster, 5));
    EXPECT_EQ(process(Bytes(frame.begin(), frame.begin() + 4)), 0u);
    EXPECT_EQ(process({0x80, 0x80}), 0u);
    // A frame behind a complete one stays for the next read.
    const Bytes two = cat({frame, Bytes(frame.begin(), frame.begin() + 3)});
    EXPECT_EQ(process(two), frame.size());
    EXPECT_EQ(damage(), 5u);
}

TEST_F(DpsFramingTest, PatternAtTheHeadIsConsumedAsAThreeByteFrame) {
    EXPECT_EQ(process(pattern()), 3u);
    // Junk, the pattern, a hit: the junk is skipped and the hit counted.
    const Bytes data = cat({{0x00, 0x11, 0x22}, pattern(), plainFrame(hit(kPlayer, kMonster, 9))});
    EXPECT_EQ(process(data), data.size());
    EXPECT_EQ(damage(), 9u);
}

TEST_F(DpsFramingTest, CompressedFramesCarryMessageLists) {
    const Bytes list = cat({message(hit(kPlayer, kMonster, 10)), message(hit(kPlayer, kMonster, 20))});
    const Bytes frame = compressedFrame(list);
    EXPECT_EQ(process(frame), frame.size());
    EXPECT_EQ(damage(), 30u);

    // A declared length above what the block yields: only the bytes produced
    // reach the parsers.
    const Bytes longer = compressedFrame(message(hit(kPlayer, kMonster, 1)), 4096);
    EXPECT_EQ(process(longer), longer.size());
    EXPECT_EQ(damage(), 31u);
}

TEST_F(DpsFramingTest, BadCompressedFramesResyncToTheNextPattern) {
    const Bytes after = cat({pattern(), plainFrame(hit(kPlayer, kMonster, 3))});
    // One literal, then a match at offset 0: no valid block has that.
    const Bytes garbageBlock = {0xff, 0xff, 0x40, 0x00, 0x00, 0x00, 0x1f, 0x41, 0x00, 0x00};
    const Bytes declared4G = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x10, 0x00};
    const Bytes declaredOverCap = {0xff, 0xff, 0x01, 0x00, 0x00, 0x01, 0x10, 0x00};
    struct Case {
        const char* what;
        Bytes body;
    };
    const Case cases[] = {
        {"body under 6 bytes", {0xff, 0xff, 0x00, 0x00}},
        {"declared 4 GiB", declared4G},
        {"declared above 16 MiB", declaredOverCap},
        {"LZ4 error", garbageBlock},
    };
    uint64_t expected = 0;
    for (const Case& c : cases) {
        const Bytes data = cat({message(c.body), after});
        EXPECT_EQ(process(data), data.size()) << c.what;
        expected += 3;
        EXPECT_EQ(damage(), expected) << c.what;
    }
}

TEST_F(DpsFramingTest, MessageLengthsAreCheckedInSixtyFourBits) {
    // v = 2^32 + 3 wraps to a total of 4 bytes, below its own 5-byte varint.
    const Bytes wrapped = cat({varint((uint64_t(1) << 32) + 3), Bytes(16, 0x00)});
    service->processPayload(ByteSpan(wrapped));
    EXPECT_NO_FATAL_FAILURE(service->handlePayload(ByteSpan(wrapped)));
    // Huge values that wrap into the valid range still stop at the data's end.
    for (uint64_t v : {uint64_t(0xffffffff), uint64_t(0x7fffffff), uint64_t(1) << 40, UINT64_MAX}) {
        const Bytes list = cat({varint(v), Bytes(3, 0x36)});
        service->processPayload(ByteSpan(list));
        service->handlePayload(ByteSpan(list));
        service->processTCPBuffer(ByteSpan(list));
    }
    EXPECT_EQ(damage(), 0u);
}

class DpsConnectionTest : public DpsFramingTest {
protected:
    hxproxy::BufferPtr bytes(const Bytes& data) {
        auto buffer = hxproxy::newFrameBuffer();
        buffer->write(data.data(), data.size());
        return buffer;
    }
    StarResonanceDpsService::ReadVerdict feed(const Bytes& data, uint64_t now = 0) {
        return service->consumeRead(info, bytes(data), now);
    }
    size_t pending() const { return info.cache ? info.cache->size() : 0; }

    StarResonanceDpsService::SocketInfo info;
};

TEST_F(DpsConnectionTest, VerifiesOnTheSecondPatternAndFramesTheRest) {
    const Bytes frame = plainFrame(hit(kPlayer, kMonster, 4));
    EXPECT_EQ(feed(cat({{0x01}, pattern(), frame})), StarResonanceDpsService::ReadVerdict::kReadMore);
    EXPECT_FALSE(info.verified);
    EXPECT_EQ(damage(), 0u);
    // The frame between the two patterns is dropped with them.
    EXPECT_EQ(feed(cat({pattern(), frame, Bytes(frame.begin(), frame.begin() + 2)})),
              StarResonanceDpsService::ReadVerdict::kReadMore);
    EXPECT_TRUE(info.verified);
    EXPECT_EQ(damage(), 4u);
    EXPECT_EQ(pending(), 2u);
    EXPECT_EQ(feed(Bytes(frame.begin() + 2, frame.end()), 5),
              StarResonanceDpsService::ReadVerdict::kReadMore);
    EXPECT_EQ(damage(), 8u);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(info.lastActiveTime, 5u);
}

TEST_F(DpsConnectionTest, UnverifiedDataIsBoundedInSizeAndTime) {
    EXPECT_EQ(feed(pattern(), 0), StarResonanceDpsService::ReadVerdict::kReadMore);
    const Bytes junk(8000, 0x41);
    size_t written = 3;
    StarResonanceDpsService::ReadVerdict verdict = StarResonanceDpsService::ReadVerdict::kReadMore;
    while (verdict == StarResonanceDpsService::ReadVerdict::kReadMore && written < (10u << 20)) {
        verdict = feed(junk, 1);
        written += junk.size();
    }
    EXPECT_EQ(verdict, StarResonanceDpsService::ReadVerdict::kClose);
    EXPECT_LE(written, StarResonanceDpsService::kMaxUnverifiedCache + junk.size());

    StarResonanceDpsService::SocketInfo late;
    EXPECT_EQ(service->consumeRead(late, bytes(pattern()), StarResonanceDpsService::kIdleMicros - 1),
              StarResonanceDpsService::ReadVerdict::kReadMore);
    EXPECT_EQ(service->consumeRead(late, bytes(pattern()), StarResonanceDpsService::kIdleMicros),
              StarResonanceDpsService::ReadVerdict::kClose);
}

TEST_F(DpsConnectionTest, StuckFrameIsGivenUpAfterElevenReadsWithoutProgress) {
    ASSERT_EQ(feed(cat({pattern(), pattern()})), StarResonanceDpsService::ReadVerdict::kReadMore);
    ASSERT_TRUE(info.verified);
    // A frame that claims 1000 bytes and never gets them.
    const Bytes head = cat({varint(1000), {0x00}});
    feed(head);
    for (int i = 0; i < 9; ++i) feed({0x00});
    EXPECT_EQ(info.noProgressCount, 10u);
    EXPECT_EQ(pending(), head.size() + 9);
    // The eleventh read without progress skips to the next pattern: there is
    // none, so everything goes, and the frames after it are read again.
    feed({0x00});
    EXPECT_EQ(pending(), 0u);
    feed(plainFrame(hit(kPlayer, kMonster, 6)));
    EXPECT_EQ(damage(), 6u);
    EXPECT_EQ(info.noProgressCount, 0u);
}

class DpsDebugLogTest : public hxtest::LogCapture {};

TEST_F(DpsDebugLogTest, PendingDataIsShownAsBoundedHex) {
    auto service = std::make_shared<StarResonanceDpsService>();
    const Bytes incomplete = cat({varint(60000), Bytes(50000, 0xab)});
    EXPECT_EQ(service->processTCPBuffer(ByteSpan(incomplete)), 0u);
    const Bytes invalid = cat({varint(70000), Bytes(50000, 0xcd)});
    EXPECT_EQ(service->processTCPBuffer(ByteSpan(invalid)), invalid.size());
    ASSERT_EQ(count("StarResonanceDpsService incomplete payload, need:59999, have:50003, buffer:e0d403abab"),
              1u);
    ASSERT_EQ(
        count("StarResonanceDpsService invalid payload length:69999, buffer size:50003, buffer:f0a204cdcd"),
        1u);
    for (const auto& line : lines) EXPECT_LT(line.size(), 2300u);
}

}  // namespace

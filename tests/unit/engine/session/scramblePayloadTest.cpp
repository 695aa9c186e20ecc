/*
 * Checks scramblePayload against its frame layout: a six-byte header whose fourth byte is the mode
 * and whose last two bytes give the payload length high byte first, then the payload, then any
 * trailing bytes. The mask is compared with a separate MD5 of a key built from header fields. The
 * other tests cover that scrambling twice restores the frame, that only modes 4 and 7 change
 * anything, that the mask repeats every 16 bytes, and that empty or short frames are left alone. A
 * null buffer is also passed in, and the only requirement is that the call returns.
 */
#include <gtest/gtest.h>

#include <openssl/md5.h>

#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/scramblePayload.h"

using namespace hxproxy;

namespace {

using Bytes = std::vector<uint8_t>;

// Trailing bytes are 0xEE and are not counted in the length field; pattern(40) with 5 trailing
// bytes gives a 51-byte frame.
Bytes frame(uint8_t mode, const Bytes& payload, size_t trailing = 0) {
    Bytes f = {0x00, 0xAE, 0xDB, mode, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), trailing, 0xEE);
    return f;
}

// i*37+1 is cut to a byte, giving 1, 38, 75, ..., so neighbouring bytes differ.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + 1);
    return b;
}

// Takes its argument by value, so the caller's frame stays as it was for comparison.
Bytes scrambled(Bytes f) {
    scramblePayload(std::span<uint8_t>(f));
    return f;
}

}  // namespace

TEST(ScramblePayload, MaskIsMd5OfTheKeyString) {
    // The key string laid out by hand, hashed with a second MD5 implementation.
    uint8_t key[16] = {ScrambleConstants::kFirstByte, 7, 0x01, 0x02};
    // Key: fixed first byte, mode, both length bytes, eight mixing bytes, mode and length bytes
    // again, fixed last byte; 7, 0x01, 0x02 match the 258-byte frame below.
    for (int i = 0; i < 8; ++i) key[4 + i] = ScrambleConstants::kMixing[i];
    key[12] = 7;
    key[13] = 0x01;
    key[14] = 0x02;
    key[15] = ScrambleConstants::kLastByte;
    uint8_t expected[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(key, sizeof key, expected);
#pragma GCC diagnostic pop
    const auto mask = scrambleMask(7, 0x01, 0x02);
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), expected));

    const Bytes payload = pattern(0x0102);
    const Bytes out = scrambled(frame(7, payload));
    // Payload byte i is XORed with mask byte i mod 16.
    for (size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(out[6 + i], payload[i] ^ expected[i % 16]) << i;
}

TEST(ScramblePayload, TwiceRestoresAndOnlyModes4And7Scramble) {
    // Sizes below, at and above the 16-byte mask period, plus one full-sized payload.
    for (size_t n : {1u, 15u, 16u, 17u, 100u, 1500u}) {
        const Bytes f = frame(7, pattern(n), 5);
        const Bytes once = scrambled(f);
        EXPECT_NE(once, f) << n;
        EXPECT_EQ(scrambled(once), f) << n;
        // Header and trailing bytes are never touched.
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, once.begin()));
        EXPECT_TRUE(std::equal(f.end() - 5, f.end(), once.end() - 5));
    }
    for (uint8_t mode : {0, 1, 2, 5, 6, 8, 255}) {
        const Bytes f = frame(mode, pattern(40));
        EXPECT_EQ(scrambled(f), f) << int(mode);
    }
    const Bytes as4 = scrambled(frame(4, pattern(40)));
    const Bytes as7 = scrambled(frame(7, pattern(40)));
    // The mode is part of the key, so modes 4 and 7 give different masks for the same length.
    EXPECT_FALSE(std::equal(as4.begin() + 6, as4.end(), as7.begin() + 6));
}

TEST(ScramblePayload, MaskDependsOnHeaderOnlyAndRepeatsEvery16Bytes) {
    const Bytes zeros(40, 0);
    const Bytes other = pattern(40);
    const Bytes maskA = scrambled(frame(7, zeros));
    const Bytes b = scrambled(frame(7, other));
    for (size_t i = 0; i < 40; ++i) {
        // Scrambling zeros yields the bare mask, so XORing the other frame's output with its input
        // has to give it back.
        EXPECT_EQ(uint8_t(b[6 + i] ^ other[i]), maskA[6 + i]);
        if (i >= 16) {
            EXPECT_EQ(maskA[6 + i], maskA[6 + i - 16]);
        }
    }
}

TEST(ScramblePayload, IncompleteOrEmptyFramesAreLeftAlone) {
    // Length 0.
    const Bytes empty = frame(7, {}, 4);
    EXPECT_EQ(scrambled(empty), empty);
    // Length says 5, only 4 bytes follow.
    Bytes shortFrame = {0x00, 0xAE, 0xDB, 0x07, 0x00, 0x05, 1, 2, 3, 4};
    EXPECT_EQ(scrambled(shortFrame), shortFrame);
    Bytes tiny = {0x00, 0xAE, 0xDB, 0x07};
    EXPECT_EQ(scrambled(tiny), tiny);
}

// The BufferPtr form has to change the bytes in place exactly as the span form does, leaving the
// buffer's offset and size as they were.
TEST(ScramblePayload, BufferFormKeepsOffsetAndSize) {
    const Bytes f = frame(4, pattern(33));
    BufferPtr buf = newBuffer(uint32_t(f.size()));
    buf->write(f.data(), f.size());
    const size_t offset = buf->offset();
    scramblePayload(buf);
    EXPECT_EQ(buf->offset(), offset);
    EXPECT_EQ(buf->size(), f.size());
    EXPECT_EQ(Bytes(buf->c_data(), buf->c_data_end()), scrambled(f));
    BufferPtr none;
    scramblePayload(none);
}

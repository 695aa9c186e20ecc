// The hop control frame: its cipher against a published vector, the header
// it writes, and the reader over reads that split and join frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/multi_hop_session/hopControlFrame.h"

using namespace hxproxy;

namespace {

using Bytes = std::vector<uint8_t>;
using Result = HopControlFrameReader::Result;

// Turns hex text into bytes two digits at a time; a trailing odd digit is ignored, and std::stoi
// throws on a pair that is not hex.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Fills a zero-initialized ControlKey from hex, so shorter text leaves the tail as zeros; it is
// used for IVs as well as keys.
ControlKey key(const std::string& text) {
    ControlKey k{};
    const Bytes b = hex(text);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

Bytes bytesOf(const BufferPtr& b) {
    return Bytes(b->c_data(), b->c_data() + b->size());
}

// Built once on first use and shared by the tests below, from the compiled-in defaults rather than
// from the settings.
const HopControlCipher& defaultCipher() {
    static const HopControlCipher cipher(kDefaultControlKey, kDefaultHopControlIv);
    return cipher;
}

TEST(HopControlCipherTest, FrameUnderTheDefaultSettingsMatchesAnIndependentCipher) {
    // printf 'hop control frame' | openssl enc -aes-128-cbc
    //   -K 7e4bd0c83f1a62f5e90d2c7ba4813f6e -iv 0f1e2d3c4b5a69788796a5b4c3d2e1f0
    // behind the frame header: what a relay node holding the published key reads.
    const ClientConfigure& settings = *ClientConfigure::instance();
    // Takes key and IV from the settings singleton, so this test expects them to still hold the
    // defaults; the key settings test restores them after loading others.
    const HopControlCipher cipher(settings.m_controlKey, settings.m_hopControlIv);
    const BufferPtr frame = HopControlFrame::compose(HopControlFrame::kConnect, "hop control frame", cipher);
    ASSERT_TRUE(frame);
    // The 17-byte message pads to 32 bytes, which the last two header bytes 0x00 0x20 state, and
    // the ciphertext follows the six header bytes.
    EXPECT_EQ(bytesOf(frame), hex("bcb0010300207118"
                                  "77e43fcbdcbdd9a0bc1156c97d7b17eb"
                                  "e963707fad6c9a33888902faab30"));
}

TEST(HopControlCipherTest, MatchesTheCbcVectorAndPadsAWholeBlock) {
    // NIST SP 800-38A, F.2.1: the first block; PKCS#7 adds a second one.
    const HopControlCipher cipher(key("2b7e151628aed2a6abf7158809cf4f3c"),
                                  key("000102030405060708090a0b0c0d0e0f"));
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172a");
    Bytes out;
    // A 16-byte input gets a whole block of padding, so the output is 32 bytes and only its first
    // block is the published one.
    ASSERT_TRUE(cipher.encrypt(plain.data(), plain.size(), out));
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), hex("7649abac8119b246cee98e9b12e9197d"));
    Bytes back;
    ASSERT_TRUE(cipher.decrypt(out.data(), out.size(), back));
    EXPECT_EQ(back, plain);

    for (size_t n : {0u, 1u, 15u, 17u, 100u}) {
        const Bytes text(n, 'x');
        ASSERT_TRUE(cipher.encrypt(text.data(), text.size(), out));
        // The output is the next whole block above n: 0 and 15 give 16, 17 gives 32, 100 gives
        // 112.
        EXPECT_EQ(out.size(), 16 * (n / 16 + 1)) << n;
    }
}

TEST(HopControlCipherTest, DecryptsOnlyWholeBlocksWithValidPadding) {
    Bytes out;
    const Bytes fifteen(15, 0), empty;
    // Decryption rejects input that is not a whole number of 16-byte blocks, and empty input too.
    EXPECT_FALSE(defaultCipher().decrypt(fifteen.data(), fifteen.size(), out));
    EXPECT_FALSE(defaultCipher().decrypt(empty.data(), 0, out));
    // Encrypted under another key, the padding does not hold.
    const HopControlCipher other(key("00112233445566778899aabbccddeeff"), kDefaultHopControlIv);
    Bytes sealed;
    ASSERT_TRUE(other.encrypt(reinterpret_cast<const uint8_t*>("hello"), 5, sealed));
    EXPECT_FALSE(defaultCipher().decrypt(sealed.data(), sealed.size(), out));
}

TEST(HopControlFrameTest, ComposesTheHeaderWithTheEncryptedLength) {
    const auto frame =
        bytesOf(HopControlFrame::compose(HopControlFrame::kConnect, std::string(20, 'a'), defaultCipher()));
    ASSERT_EQ(frame.size(), 6u + 32u);
    // The header is the magic 0xBC 0xB0, the kind, flag 3, then the ciphertext length big-endian;
    // the 20 bytes pad to 32.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0xBC, 0xB0, 1, 3, 0, 32}));
    const auto heartbeat =
        bytesOf(HopControlFrame::compose(HopControlFrame::kHeartbeat, {}, defaultCipher()));
    // An empty payload is sent with length 0 and no ciphertext, not as one block of padding.
    EXPECT_EQ(heartbeat, (Bytes{0xBC, 0xB0, 4, 3, 0, 0}));
    // An encrypted message must fit the 16-bit length.
    EXPECT_FALSE(
        HopControlFrame::compose(HopControlFrame::kConnect, std::string(65520, 'a'), defaultCipher()));
    // 65519 bytes pad to 65520, which fits; 65520 bytes would pad to 65536, above the 65535 a
    // 16-bit length holds, so compose returns null.
    EXPECT_TRUE(
        HopControlFrame::compose(HopControlFrame::kConnect, std::string(65519, 'a'), defaultCipher()));
}

// Reads every frame the reader has, as "kind:payload" texts.
std::vector<std::string> drain(HopControlFrameReader& reader, std::vector<Result>* others = nullptr) {
    std::vector<std::string> frames;
    for (;;) {
        // Only needMore ends the loop, so one call hands back every complete frame buffered so
        // far; results other than frame are collected when others is given and dropped otherwise.
        const Result r = reader.next();
        if (r == Result::needMore) return frames;
        if (r == Result::frame) {
            frames.push_back(std::to_string(reader.kind) + ":" +
                             std::string(reader.payload.begin(), reader.payload.end()));
        } else if (others) {
            others->push_back(r);
        }
    }
}

TEST(HopControlFrameReaderTest, ReassemblesFramesAcrossEverySplit) {
    Bytes stream = bytesOf(HopControlFrame::compose(HopControlFrame::kHeartbeatAnswer, {}, defaultCipher()));
    const Bytes push = bytesOf(HopControlFrame::compose(HopControlFrame::kPush, "notice", defaultCipher()));
    const Bytes ack = bytesOf(
        HopControlFrame::compose(HopControlFrame::kConnectAck, std::string(40, 'k'), defaultCipher()));
    stream.insert(stream.end(), push.begin(), push.end());
    stream.insert(stream.end(), ack.begin(), ack.end());
    const std::vector<std::string> expected = {"5:", "6:notice", "2:" + std::string(40, 'k')};

    // cut1 takes every offset and cut2 every seventh offset after it, so headers, lengths and
    // ciphertexts are each split at many points, and the three frames must come out in order every
    // time.
    for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
        for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
            // A fresh reader per split keeps leftover bytes of one split out of the next.
            HopControlFrameReader reader(defaultCipher());
            std::vector<std::string> got;
            // A piece is empty when the cuts coincide or sit at the ends of the stream.
            for (auto [from, to] : {std::pair{size_t(0), cut1}, {cut1, cut2}, {cut2, stream.size()}}) {
                reader.append(stream.data() + from, to - from);
                for (auto& f : drain(reader)) got.push_back(f);
            }
            ASSERT_EQ(got, expected) << "cuts " << cut1 << ", " << cut2;
        }
    }
}

TEST(HopControlFrameReaderTest, OtherFlagsGiveEmptyPayloadsAndBadFramesAreSkippedOrDropped) {
    HopControlFrameReader reader(defaultCipher());
    std::vector<Result> others;
    // Flag 0 with a payload: handed on empty.
    const Bytes plain = {0xBC, 0xB0, 6, 0, 0, 3, 'a', 'b', 'c'};
    // Flag 3 with a length that is no multiple of 16: skipped, the next
    // frame is read.
    const Bytes odd = {0xBC, 0xB0, 2, 3, 0, 5, 1, 2, 3, 4, 5};
    const Bytes heartbeat = {0xBC, 0xB0, 5, 3, 0, 0};
    Bytes stream = plain;
    stream.insert(stream.end(), odd.begin(), odd.end());
    stream.insert(stream.end(), heartbeat.begin(), heartbeat.end());
    reader.append(stream.data(), stream.size());
    // The flag 0 frame and the heartbeat come out; the 5-byte frame is reported once as
    // decryptFailed, and the heartbeat after it is still found.
    EXPECT_EQ(drain(reader, &others), (std::vector<std::string>{"6:", "5:"}));
    EXPECT_EQ(others, std::vector<Result>{Result::decryptFailed});

    // No magic: what is buffered goes, and the stream starts over at the
    // next read.
    others.clear();
    const Bytes junk = {0xBC, 0x00, 1, 3, 0, 16, 9, 9};
    reader.append(junk.data(), junk.size());
    EXPECT_TRUE(drain(reader, &others).empty());
    EXPECT_EQ(others, std::vector<Result>{Result::wrongBuffer});
    // All 8 appended bytes are discarded, and namedLength keeps the 16 from the rejected header.
    EXPECT_EQ(reader.droppedBytes, junk.size());
    EXPECT_EQ(reader.namedLength, 16u);
    reader.append(heartbeat.data(), heartbeat.size());
    EXPECT_EQ(drain(reader), std::vector<std::string>{"5:"});
}

TEST(HopControlKeySettingsTest, HexKeysReplaceTheDefaultsAndBadOnesAreKept) {
    auto& settings = *Singleton<ClientConfigure>::instance();
    // The file lives in the test temp directory, and each load overwrites it.
    const std::string path = ::testing::TempDir() + "/hop_control_key.toml";
    const auto load = [&](const std::string& text) {
        std::ofstream(path) << text;
        settings.load(path.c_str());
    };
    load(
        "[relay]\ncontrol_key = \"00112233445566778899AABBCCDDEEFF\"\nhop_control_iv = "
        "\"0f0e0d0c0b0a09080706050403020100\"\n");
    // Uppercase hex is accepted and gives the same bytes as lowercase.
    EXPECT_EQ(settings.m_controlKey, key("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(settings.m_hopControlIv, key("0f0e0d0c0b0a09080706050403020100"));
    // A two-byte key and an IV with non-hex digits are both rejected, so the values of the
    // previous load stay.
    load("[relay]\ncontrol_key = \"0011\"\nhop_control_iv = \"zz0e0d0c0b0a09080706050403020100\"\n");
    EXPECT_EQ(settings.m_controlKey, key("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(settings.m_hopControlIv, key("0f0e0d0c0b0a09080706050403020100"));
    // The settings are a process-wide singleton, so the defaults go back for the tests that read
    // them, such as the first cipher test.
    settings.m_controlKey = kDefaultControlKey;
    settings.m_hopControlIv = kDefaultHopControlIv;
    std::remove(path.c_str());
}

}  // namespace

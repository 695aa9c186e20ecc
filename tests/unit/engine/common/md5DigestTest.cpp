// The MD5 digest the relay protocols build their key streams and CHAP
// answers from.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/md5Digest.h"
#include "engine/common/packetText.h"

namespace hxproxy {
namespace {

// Returns a view into text without copying, so text must outlive the span.
std::span<const uint8_t> bytes(const std::string& text, size_t from = 0, size_t count = std::string::npos) {
    const std::string_view part = std::string_view(text).substr(from, count);
    return {reinterpret_cast<const uint8_t*>(part.data()), part.size()};
}

// All parts are digested as one concatenated input, and the 16 digest bytes are rendered as hex.
std::string hexDigest(std::initializer_list<std::span<const uint8_t>> parts) {
    const Md5Value digest = md5Digest(parts);
    return hexText(digest.data(), digest.size());
}

// Known-answer inputs ranging from empty text to 80 bytes, the longest of which crosses a 64-byte
// block boundary.
TEST(Md5Digest, Rfc1321Suite) {
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexDigest({bytes(c.input)}), c.digest) << c.input;
}

TEST(Md5Digest, PartsStraddlingBlocksDigestAsOneText) {
    const std::string text(200, 'x');
    // The parts are split as 63 bytes, 1 byte that completes the first 64-byte block, an empty
    // part, and the rest. Together they must digest exactly like the whole text.
    EXPECT_EQ(hexDigest({bytes(text, 0, 63), bytes(text, 63, 1), bytes(text, 64, 0), bytes(text, 64)}),
              hexDigest({bytes(text)}));
    // No parts at all is the digest of the empty text.
    EXPECT_EQ(hexDigest({}), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace hxproxy

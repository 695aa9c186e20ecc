/*
 * Checks the CCO string helpers: hex encoding and lenient hex decoding, MD5 digests as text,
 * AES-128 in ECB mode with hex output, AES-128 in CBC mode with zero padding and Base64 output,
 * and a filter that keeps only ASCII letters and digits. Each cipher result is compared with what
 * the openssl command writes for the same bytes and key, read from a temporary input file, and is
 * then decrypted back. hexOfKey turns a text key into the 16-byte zero-padded key that openssl
 * takes as hex, which is how the helpers must treat short and long keys for the outputs to match.
 * The filter test captures through a log sink the lines the filter writes.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/Services/stringCco.h"
#include "platform/appkit/nsLog.h"

namespace hxapp {
namespace {

using Bytes = CCO::Bytes;

// Zero-fills up to 16 bytes and cuts longer keys at 16, e.g. "key" becomes its three bytes and
// then thirteen zero bytes, printed as 32 hex digits.
std::string hexOfKey(std::string_view key) {
    Bytes k(16, 0);
    std::copy_n(key.begin(), std::min<std::size_t>(16, key.size()), k.begin());
    return CCO::hexStringFromData(k);
}

// The answer of the openssl command for the same input, as the bytes it writes.
std::string opensslEnc(const std::string& options, const Bytes& input) {
    // mkstemp replaces the six X characters with a unique suffix and opens the file for the input
    // bytes.
    char path[] = "/tmp/hx_cco_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    std::string command = "openssl enc " + options + " -in " + path;
    // openssl reads the input from the file, so the bytes never pass through the shell; only the
    // options and the path make up the command.
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    // Reads all of openssl's output, binary as it is, until end of file.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // A non-zero exit status from openssl fails the test and prints the command.
    EXPECT_EQ(pclose(pipe), 0) << command;
    unlink(path);
    return out;
}

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(StringCcoTest, HexTextAndBytes) {
    // Two upper-case digits per byte, keeping leading zeros.
    EXPECT_EQ(CCO::hexStringFromData({0x0A, 0xFF}), "0AFF");
    EXPECT_EQ(CCO::hexStringFromData({}), "");
    EXPECT_EQ(CCO::hexStringFromData({0x00, 0x01, 0x10}), "000110");

    struct Case {
        std::string_view text;
        Bytes bytes;
    };
    // Decoding is lenient: case is ignored, an odd last digit is filled with 0 on the right ("abc"
    // gives AB, C0), a non-hex character reads as 0 ("az" gives A0), and a space where a pair
    // would start is skipped.
    const Case cases[] = {
        {"0aff", {0x0A, 0xFF}},
        {"0AFF", {0x0A, 0xFF}},
        {"abc", {0xAB, 0xC0}},
        {"ab cd", {0xAB, 0xCD}},
        {"az", {0xA0}},
        {"zz", {0x00}},
        {"", {}},
        {"  a1  ", {0xA1}},
        {"a b", {0xA0, 0xB0}},  // the space is the pair's second character
    };
    for (const auto& c : cases) EXPECT_EQ(CCO::dataForHexString(c.text), c.bytes) << c.text;
    // A missing string gives a missing result, not an empty byte vector.
    EXPECT_EQ(CCO::dataForHexString(std::nullopt), std::nullopt);
}

// Digests come out in lower-case hex, unlike hexStringFromData, and the input is read only up to
// its first NUL.
TEST(StringCcoTest, Md5IsLowerCaseAndStopsAtNul) {
    EXPECT_EQ(CCO::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CCO::md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CCO::md5(std::string("abc\0def", 7)), CCO::md5("abc"));
}

// openssl enc pads with PKCS#7 by default, so each hex result must equal openssl's ECB output
// under the zero-padded key, in upper case.
TEST(StringCcoTest, EcbMatchesOpensslAndRoundTrips) {
    const std::string texts[] = {"", "hello", "0123456789abcdef", "加速器 log line with ünïcödé"};
    const std::string keys[] = {"1234567890abcdef", "key"};  // the short one is zero-padded
    for (const auto& key : keys)
        for (const auto& text : texts) {
            SCOPED_TRACE(key + " / " + text);
            auto hex = CCO::AES128EncryptWithKey(text, key);
            ASSERT_TRUE(hex);
            auto expected = opensslEnc("-aes-128-ecb -K " + hexOfKey(key), bytesOf(text));
            EXPECT_EQ(*hex, CCO::hexStringFromData(bytesOf(expected)));
            // PKCS#7 always adds 1 to 16 bytes, so there are text size / 16 + 1 blocks of 32 hex
            // digits: the empty text gives 32 digits and the 16-byte text gives 64.
            EXPECT_EQ(hex->size(), (text.size() / 16 + 1) * 32);
            EXPECT_EQ(CCO::AES128DecryptWithKey(*hex, key), text);
        }
    // A key longer than 16 bytes uses its first 16.
    EXPECT_EQ(CCO::AES128EncryptWithKey("abc", "1234567890abcdefXYZ"),
              CCO::AES128EncryptWithKey("abc", "1234567890abcdef"));
}

TEST(StringCcoTest, EcbDecryptionFailsOnBadInput) {
    auto hex = *CCO::AES128EncryptWithKey("secret text", "k1");
    // 30 hex digits are 15 bytes, less than one block.
    EXPECT_EQ(CCO::AES128DecryptWithKey(hex.substr(0, 30), "k1"), std::nullopt);  // not whole blocks
    EXPECT_EQ(CCO::AES128DecryptWithKey(hex, "another key"), std::nullopt);       // padding check fails
    EXPECT_EQ(CCO::AES128DecryptWithKey("", "k1"), std::nullopt);
    // Valid padding around bytes that are not UTF-8.
    Bytes notUtf8 = {0xFF, 0xFE, 0x80};
    // openssl builds a ciphertext with valid padding, so that only the UTF-8 check is left to
    // reject the result.
    auto raw = opensslEnc("-aes-128-ecb -K " + hexOfKey("k1"), notUtf8);
    EXPECT_EQ(CCO::AES128DecryptWithKey(CCO::hexStringFromData(bytesOf(raw)), "k1"), std::nullopt);
}

// The key, zero-padded, is used as the IV as well, and the Base64 output must match openssl run
// with -nopad on bytes padded with zeros here.
TEST(StringCcoTest, CbcWithZeroPaddingMatchesOpensslAndRoundTrips) {
    const std::string key = "split-flow-key";
    const std::string keyHex = hexOfKey(key);
    const std::string texts[] = {"", "{}", "0123456789abcdef", "{\"rules\":[\"域名\",\"10.0.0.0/8\"]}"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto b64 = CCO::AES128EncryptNoPaddingkey(text, key);
        ASSERT_TRUE(b64);
        // e.g. the empty text grows to 16 zero bytes, and the 16-byte text to 32 bytes.
        Bytes padded = bytesOf(text);
        padded.resize(text.size() + 16 - text.size() % 16, 0);  // always 1 to 16 zero bytes
        // -a -A makes openssl write Base64 on a single line.
        EXPECT_EQ(*b64, opensslEnc("-aes-128-cbc -nopad -a -A -K " + keyHex + " -iv " + keyHex, padded));
        EXPECT_EQ(CCO::AES128DecryptNoPaddingKey(*b64, key), text);
    }
    // 32 bytes of cipher text encode to 4 * ceil(32 / 3) = 44 Base64 characters.
    EXPECT_EQ(CCO::AES128EncryptNoPaddingkey("0123456789abcdef", key)->size(), 44u);
}

TEST(StringCcoTest, CbcDecryptionOfBadInput) {
    const std::string key = "k";
    auto b64 = *CCO::AES128EncryptNoPaddingkey("payload", key);
    // Unlike the ECB decryptor, empty input gives an empty string, not a failure.
    EXPECT_EQ(CCO::AES128DecryptNoPaddingKey("", key), "");
    // A newline inside the Base64 text is not accepted.
    EXPECT_EQ(CCO::AES128DecryptNoPaddingKey(b64.substr(0, 20) + "\n" + b64.substr(20), key), std::nullopt);
    EXPECT_EQ(CCO::AES128DecryptNoPaddingKey(b64.substr(1), key), std::nullopt);  // not Base64
    EXPECT_EQ(CCO::AES128DecryptNoPaddingKey("AAAA", key), std::nullopt);         // 3 bytes: not a block
    EXPECT_EQ(CCO::AES128DecryptNoPaddingKey("A===", key), std::nullopt);
    // NUL characters at both ends are trimmed, those inside kept.
    Bytes withNuls = {0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto raw =
        opensslEnc("-aes-128-cbc -nopad -a -A -K " + hexOfKey(key) + " -iv " + hexOfKey(key), withNuls);
    EXPECT_EQ(CCO::AES128DecryptNoPaddingKey(raw, key), std::string("a\0b", 3));
}

TEST(StringCcoTest, RemovesAllButAsciiLettersAndDigitsLoggingEach) {
    std::vector<std::string> lines;
    // The sink collects each log line; it is removed below so that later tests log as usual.
    appkit::setLogSink([&](const std::string& line) { lines.push_back(line); });
    // Each removed character is logged on its own line with a leading space, then the result once.
    EXPECT_EQ(CCO::removeNotWordNumberCharacters("a-b_c 1!"), "abc1");
    EXPECT_EQ(lines,
              (std::vector<std::string>{" removeSpecialCharacters str=-", " removeSpecialCharacters str=_",
                                        " removeSpecialCharacters str= ", " removeSpecialCharacters str=!",
                                        " removeSpecialCharacters after str=abc1"}));
    lines.clear();
    EXPECT_EQ(CCO::removeNotWordNumberCharacters("加a速Z9"), "aZ9");
    // Characters outside ASCII are removed as well: two removals plus the final line make 3.
    EXPECT_EQ(lines.size(), 3u);
    appkit::setLogSink(nullptr);

    // '/' and ':' are the ASCII neighbours just outside '0' to '9'.
    for (char16_t c : {u'0', u'9'}) EXPECT_TRUE(CCO::charIsNum(c));
    for (char16_t c : {u'/', u':', u'a'}) EXPECT_FALSE(CCO::charIsNum(c));
    // '@', '[', '`' and '{' sit just outside A to Z and a to z, and the two code points above 0x7F
    // lie outside ASCII.
    for (char16_t c : {u'A', u'Z', u'a', u'z'}) EXPECT_TRUE(CCO::charIsZimu(c));
    for (char16_t c : {u'@', u'[', u'`', u'{', u'5', char16_t(0x0141), char16_t(0x0161)})
        EXPECT_FALSE(CCO::charIsZimu(c));
}

}  // namespace
}  // namespace hxapp

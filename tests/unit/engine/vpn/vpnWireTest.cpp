// The check word's hash against OpenSSL's SipHash, and the login cipher.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "engine/vpn/vpnAuthCipher.h"
#include "engine/vpn/vpnCheckWord.h"
#include "engine/vpn/vpnWire.h"

namespace {

using hxproxy::ControlKey;

// Reference SipHash through OpenSSL's EVP_MAC interface. The output size of 8 asks for the 64-bit
// tag. The tag is read little-endian so it can be compared directly with sipHash24's uint64_t
// result.
uint64_t opensslSipHash(const ControlKey& key, const std::vector<uint8_t>& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EVP_MAC_update(ctx, data.data(), data.size());
    uint8_t out[8];
    size_t n = 0;
    EVP_MAC_final(ctx, out, &n, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return hxproxy::vpnwire::loadLe64(out);
}

// A key whose byte i holds the value i. The first vector in the test below assumes this key.
ControlKey countingKey() {
    ControlKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i);
    return k;
}

TEST(VpnCheckWord, SipHashAgreesWithOpenSsl) {
    const ControlKey key = countingKey();
    std::vector<uint8_t> data;
    // Lengths 0 through 70 cover every tail length modulo 8 several times, plus inputs of many
    // full 8-byte blocks. Each comparison runs before the next byte is pushed, so pass n hashes
    // exactly n bytes. Each byte is n*13+1 cut to 8 bits; for example, n = 20 gives 261, stored as
    // 5.
    EXPECT_EQ(hxproxy::sipHash24(key, data.data(), 0), 0x726fdb47dd0e0e31ULL);  // the paper's first vector
    for (size_t n = 0; n <= 70; ++n) {
        EXPECT_EQ(hxproxy::sipHash24(key, data.data(), data.size()), opensslSipHash(key, data)) << n;
        data.push_back(uint8_t(n * 13 + 1));
    }
}

TEST(VpnCheckWord, CoversEveryByteButItsOwnFieldAndTheKey) {
    const ControlKey key = hxproxy::kDefaultControlKey;
    // 96 bytes, each i*31 mod 256; for example, byte 9 is 279 mod 256, which is 23.
    std::vector<uint8_t> package(96);
    for (size_t i = 0; i < package.size(); ++i) package[i] = uint8_t(i * 31);
    const size_t at = hxproxy::vpnwire::kDataCheckOffset;
    // The word depends on the number passed with the key: 77 validates, 78 does not, and flipping
    // one key bit also fails.
    hxproxy::writeVpnCheckWord(key, 77, package.data(), package.size(), at);
    EXPECT_TRUE(hxproxy::vpnCheckWordValid(key, 77, package.data(), package.size(), at));
    EXPECT_FALSE(hxproxy::vpnCheckWordValid(key, 78, package.data(), package.size(), at));
    ControlKey other = key;
    other[15] ^= 1;
    EXPECT_FALSE(hxproxy::vpnCheckWordValid(other, 77, package.data(), package.size(), at));
    // The word is the hash of the package with the field zeroed.
    std::vector<uint8_t> zeroed = package;
    zeroed[at] = zeroed[at + 1] = 0;
    // The derivation spelled out: the number is XORed into key byte 0 (77 is 0x4d), the two field
    // bytes are zeroed, the whole package is hashed, and the low 16 bits are stored little-endian
    // at the offset.
    ControlKey mixed = key;
    mixed[0] ^= 77;
    EXPECT_EQ(hxproxy::vpnwire::loadLe16(&package[at]),
              uint16_t(hxproxy::sipHash24(mixed, zeroed.data(), zeroed.size())));
    // Flipping bit 0x40 in any byte outside the two-byte field must break the word, so every other
    // byte of the package is covered.
    for (size_t i = 0; i < package.size(); ++i) {
        if (i == at || i == at + 1) continue;
        auto flipped = package;
        flipped[i] ^= 0x40;
        EXPECT_FALSE(hxproxy::vpnCheckWordValid(key, 77, flipped.data(), flipped.size(), at)) << i;
    }
    // A length that ends one byte into the field leaves no room for the 16-bit word, and this is
    // answered as invalid.
    EXPECT_FALSE(hxproxy::vpnCheckWordValid(key, 77, package.data(), at + 1, at));  // field cut off
}

TEST(VpnAuthCipher, PadsToBlocksAndRoundTrips) {
    const hxproxy::VpnAuthCipher cipher(hxproxy::kDefaultControlKey,
                                        hxproxy::vpnwire::kDefaultAuthIvConstant);
    struct Case {
        size_t length;
        size_t base64;
    } cases[] = {{17, 44}, {32, 44}, {16, 24}, {1, 24}, {48, 64}};
    for (const auto& c : cases) {
        const std::string text(c.length, 'x');
        const std::string auth = cipher.encrypt(text.data(), text.size(), 1000);
        EXPECT_EQ(auth.size(), c.base64) << c.length;
        EXPECT_EQ(cipher.decrypt(auth, 1000), text);
    }
    const std::string body = R"({"user-name":"u","password":"p"})";
    // The number given to encrypt and decrypt enters the IV. The same text therefore encrypts
    // differently under 1000 and 1001, and decrypting under the wrong number does not give the
    // text back.
    EXPECT_NE(cipher.encrypt(body.data(), body.size(), 1000), cipher.encrypt(body.data(), body.size(), 1001));
    EXPECT_NE(cipher.decrypt(cipher.encrypt(body.data(), body.size(), 1000), 1001), body);
    EXPECT_FALSE(cipher.decrypt("not base64!", 1000));
    EXPECT_FALSE(cipher.decrypt("QUJD", 1000));  // 3 bytes: not a whole block
    EXPECT_FALSE(cipher.decrypt("", 1000));
}

TEST(VpnAuthCipher, IsPlainAesCbcUnderTheIvText) {
    // The IV text is the first number as eight hex digits followed by the second as eight, so 42
    // becomes 0000002a. These sixteen characters serve directly as the 16-byte AES-128 IV.
    EXPECT_EQ(hxproxy::VpnAuthCipher::ivText(0x6d1f3ac5, 42), "6d1f3ac50000002a");
    const std::string text(16, 'a');
    const std::string iv = hxproxy::VpnAuthCipher::ivText(0x6d1f3ac5, 42);
    uint8_t expected[16];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, hxproxy::kDefaultControlKey.data(),
                       reinterpret_cast<const uint8_t*>(iv.data()));
    // Padding is off because the 16-byte text is one whole block. The expected ciphertext is
    // exactly 16 bytes, which base64 turns into 24 characters plus the terminator that fills the
    // 25-byte buffer.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected, &n, reinterpret_cast<const uint8_t*>(text.data()), 16);
    EVP_CIPHER_CTX_free(ctx);
    char base64[25];
    EVP_EncodeBlock(reinterpret_cast<uint8_t*>(base64), expected, 16);
    const hxproxy::VpnAuthCipher cipher(hxproxy::kDefaultControlKey, 0x6d1f3ac5);
    EXPECT_EQ(cipher.encrypt(text.data(), text.size(), 42), std::string(base64));
}

}  // namespace

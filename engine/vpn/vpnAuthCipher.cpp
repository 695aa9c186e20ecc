/*
 * Encrypts and decrypts the login's auth text with AES-128-CBC through OpenSSL's EVP interface,
 * and converts it to and from Base64. encrypt copies the text into a wiped scratch area that is
 * zero-padded to whole blocks, runs runCbc in place under the IV that ivText builds from the
 * constant and the time, then Base64-encodes the result. decrypt reverses these steps and strips
 * trailing zero bytes. Both sides must use the same key, IV constant and time for the text to come
 * back.
 */
#include "engine/vpn/vpnAuthCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace hxproxy {

namespace {

constexpr size_t kBlock = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Whole blocks only, padding off: the caller has already padded.
bool runCbc(bool encrypt, const ControlKey& key, const std::string& iv, uint8_t* data, size_t length) {
    // OpenSSL takes lengths as int, and with padding off it accepts only whole 16-byte blocks; the
    // cipher runs in place, with the same buffer as input and output.
    if (length % kBlock != 0 || length > size_t(INT_MAX)) return false;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                          reinterpret_cast<const uint8_t*>(iv.data()), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    int written = 0, tail = 0;
    if (length && EVP_CipherUpdate(ctx.get(), data, &written, data, int(length)) != 1) return false;
    // With padding off, the final call must add nothing, so the total written must equal the
    // input: 32 bytes in, 32 bytes out.
    return EVP_CipherFinal_ex(ctx.get(), data + written, &tail) == 1 && size_t(written + tail) == length;
}

// Holds plain text and wipes it when done.
struct SecretBytes {
    std::vector<uint8_t> bytes;
    // The buffer starts zero-filled, which gives the zero padding after the copied text; the
    // destructor cleanses it on every return path.
    explicit SecretBytes(size_t n) : bytes(n, 0) {}
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

std::string VpnAuthCipher::ivText(uint32_t ivConstant, uint32_t time) {
    char text[17];
    // The 17 bytes leave room for snprintf's terminating NUL, and only the 16 hex characters are
    // kept: constant 0x1 and time 0x2 give "0000000100000002".
    std::snprintf(text, sizeof text, "%08x%08x", ivConstant, time);
    return std::string(text, 16);
}

std::string VpnAuthCipher::encrypt(const char* text, size_t length, uint32_t time) const {
    // Keeps the rounded-up length within the int that runCbc needs.
    if (length > size_t(INT_MAX) - kBlock) return {};
    // Rounds up to a multiple of 16: 20 bytes of text become 32, and the last 12 are zero.
    SecretBytes area((length + kBlock - 1) & ~(kBlock - 1));
    if (length) std::memcpy(area.bytes.data(), text, length);
    if (!runCbc(true, m_key, ivText(m_ivConstant, time), area.bytes.data(), area.bytes.size())) return {};
    // Four characters for each started group of three bytes: 32 bytes need 4 * 11 = 44.
    std::string base64(4 * ((area.bytes.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<uint8_t*>(base64.data()), area.bytes.data(), int(area.bytes.size()));
    base64.resize(n > 0 ? size_t(n) : 0);
    return base64;
}

std::optional<std::string> VpnAuthCipher::decrypt(const std::string& base64, uint32_t time) const {
    if (base64.empty() || base64.size() % 4 != 0 || base64.size() > size_t(INT_MAX)) return std::nullopt;
    // Three bytes for every four characters: 44 characters give 33.
    SecretBytes area(base64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(area.bytes.data(), reinterpret_cast<const uint8_t*>(base64.data()),
                                  int(base64.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the "=" padding as zero bytes.
    size_t length = size_t(n);
    // Example: 32 bytes encode as 44 characters ending in one "=", the decode counts 33, and one
    // decrement restores 32.
    if (base64.back() == '=') --length;
    if (base64.size() >= 2 && base64[base64.size() - 2] == '=') --length;
    if (length == 0 || length % kBlock != 0) return std::nullopt;
    if (!runCbc(false, m_key, ivText(m_ivConstant, time), area.bytes.data(), length)) return std::nullopt;
    while (length && area.bytes[length - 1] == 0) --length;
    return std::string(reinterpret_cast<const char*>(area.bytes.data()), length);
}

}  // namespace hxproxy

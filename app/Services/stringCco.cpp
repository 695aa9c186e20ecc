/*
 * Provides text encryption, encodings and hashing on top of OpenSSL's EVP layer and Qt strings.
 * Both AES-128 pairs go through crypt. The first pair uses ECB with PKCS padding and upper-case
 * hex text. The second uses CBC with the key bytes as IV, zero padding added by hand, and Base64
 * text. Decryption returns nothing unless the plaintext is well-formed UTF-8. The remaining
 * helpers convert hex, compute an MD5 hex digest, and strip characters that are not ASCII letters
 * or digits.
 */
#include "app/Services/stringCco.h"

#include <openssl/evp.h>
#include <QString>
#include <array>
#include <memory>

#include "platform/appkit/nsLog.h"

namespace hxapp {
namespace {

using Bytes = CCO::Bytes;
using Key = std::array<unsigned char, 16>;

// The key text's UTF-8 bytes, zero-padded; a longer text uses its first 16 bytes.
Key keyFrom(std::string_view text) {
    Key key{};
    // Example: key "abc" gives the bytes 61 62 63 followed by thirteen zero bytes.
    std::copy_n(text.begin(), std::min(text.size(), key.size()), key.begin());
    return key;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<Bytes> crypt(bool encrypt, const EVP_CIPHER* cipher, const Key& key, const unsigned char* iv,
                           bool padding, const unsigned char* in, std::size_t length) {
    // The limit keeps the length plus the output slack within int, the length type EVP takes.
    if (length > std::size_t(INT32_MAX) - 32) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // The final step can add up to one extra 16-byte block when padding is on.
    Bytes out(length + 16);
    int written = 0, final = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in, int(length)) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final) != 1) return std::nullopt;
    // The buffer is cut to what the update and final steps actually wrote.
    out.resize(std::size_t(written) + std::size_t(final));
    return out;
}

bool isUtf8(const Bytes& bytes) {
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    // Invalid UTF-8 is replaced during decoding, so a round trip that changes any byte marks the
    // input as not UTF-8.
    QByteArray back = text.toUtf8();
    return std::size_t(back.size()) == bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const unsigned char*>(back.constData()));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const Bytes& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t n = std::uint32_t(data[i]) << 16;
        if (i + 1 < data.size()) n |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < data.size()) n |= data[i + 2];
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        // Missing bytes in the last group become '='. One byte gives two characters plus "==", and
        // two bytes give three characters plus "=".
        out += i + 1 < data.size() ? kBase64[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kBase64[n & 63] : '=';
    }
    return out;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Whole groups of four, padding only at the end, nothing outside the alphabet (no line breaks).
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is read only in the last group; a '=' anywhere else fails base64Value. Example:
        // "TQ==" has pad 2 and yields the single byte 0x4D.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t n = 0;
        for (int j = 0; j < 4; ++j) {
            // Padded positions count as zero bits, and the pushes below leave out their bytes.
            int v = j >= 4 - pad ? 0 : base64Value(text[i + j]);
            if (v < 0) return std::nullopt;
            n = (n << 6) | std::uint32_t(v);
        }
        out.push_back(std::uint8_t(n >> 16));
        if (pad < 2) out.push_back(std::uint8_t(n >> 8));
        if (pad < 1) out.push_back(std::uint8_t(n));
    }
    return out;
}

int nibble(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> CCO::AES128EncryptWithKey(std::string_view receiver, std::string_view key) {
    auto out =
        crypt(true, EVP_aes_128_ecb(), keyFrom(key), nullptr, true, bytesOf(receiver), receiver.size());
    if (!out) return std::nullopt;
    return hexStringFromData(*out);
}

std::optional<std::string> CCO::AES128DecryptWithKey(std::string_view receiver, std::string_view key) {
    auto data = dataForHexString(receiver);
    // dataForHexString returns a value for any given text, so the dereference always has bytes.
    // Odd or invalid hex just yields bytes that fail decryption or the UTF-8 check.
    auto out = crypt(false, EVP_aes_128_ecb(), keyFrom(key), nullptr, true, data->data(), data->size());
    if (!out || !isUtf8(*out)) return std::nullopt;
    return std::string(out->begin(), out->end());
}

std::optional<std::string> CCO::AES128EncryptNoPaddingkey(std::string_view receiver, std::string_view key) {
    Bytes padded(bytesOf(receiver), bytesOf(receiver) + receiver.size());
    // Always adds 1 to 16 zero bytes: a 16-byte text grows to 32 bytes, and a 5-byte text to 16.
    padded.resize(receiver.size() + (16 - receiver.size() % 16), 0);
    Key k = keyFrom(key);
    // The key bytes also serve as the IV. Cipher padding is off because the length is already a
    // multiple of 16.
    auto out = crypt(true, EVP_aes_128_cbc(), k, k.data(), false, padded.data(), padded.size());
    if (!out) return std::nullopt;
    return base64Encode(*out);
}

std::optional<std::string> CCO::AES128DecryptNoPaddingKey(std::string_view receiver, std::string_view key) {
    auto data = base64Decode(receiver);
    if (!data) return std::nullopt;
    Key k = keyFrom(key);
    auto out = crypt(false, EVP_aes_128_cbc(), k, k.data(), false, data->data(), data->size());
    if (!out || !isUtf8(*out)) return std::nullopt;
    std::string text(out->begin(), out->end());
    // Zero bytes are stripped from both ends, which removes the padding added on encryption. An
    // all-zero result gives an empty text.
    auto first = text.find_first_not_of('\0');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of('\0') - first + 1);
}

std::string CCO::hexStringFromData(const Bytes& data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        // Upper-case digits, two per byte, high nibble first.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<CCO::Bytes> CCO::dataForHexString(std::optional<std::string_view> hex) {
    if (!hex) return std::nullopt;
    // Lower-casing first means both cases decode. Spaces are skipped only before a byte's first
    // digit.
    QByteArray lower = QString::fromUtf8(hex->data(), qsizetype(hex->size())).toLower().toUtf8();
    const auto* s = reinterpret_cast<const unsigned char*>(lower.constData());
    const std::size_t n = std::size_t(lower.size());
    Bytes out;
    out.reserve(n / 2 + 1);
    std::size_t i = 0;
    for (;;) {
        while (i < n && s[i] == ' ') ++i;
        if (i >= n) break;
        // An invalid high digit counts as 0, and an invalid low digit leaves the low half 0. A
        // trailing lone digit becomes its own byte. Example: "abc" gives 0xAB then 0xC0.
        int high = std::max(0, nibble(s[i]));
        std::uint8_t byte = std::uint8_t(high << 4);
        if (i + 1 >= n) {
            i += 1;
        } else {
            int low = nibble(s[i + 1]);
            if (low >= 0) byte |= std::uint8_t(low);
            i += 2;
        }
        out.push_back(byte);
    }
    return out;
}

std::string CCO::md5(std::string_view receiver) {
    // The text is digested as a C string: up to its first NUL.
    receiver = receiver.substr(0, receiver.find('\0'));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If the digest fails, the result is an empty string.
    if (EVP_Digest(receiver.data(), receiver.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

bool CCO::charIsNum(char16_t c) {
    return c >= 48 && c <= 57;
}

bool CCO::charIsZimu(char16_t c) {
    // Clearing bit 0x20 folds lower-case ASCII onto upper-case, so 'a' (97) becomes 'A' (65).
    char16_t upper = c & ~char16_t(0x20);
    return upper >= 65 && upper <= 90;
}

std::string CCO::removeNotWordNumberCharacters(std::string_view receiver) {
    QString text = QString::fromUtf8(receiver.data(), qsizetype(receiver.size()));
    // i advances only past kept characters, because after a removal the next character has slid
    // into position i.
    for (qsizetype i = 0; i < text.size();) {
        char16_t c = text[i].unicode();
        if (charIsNum(c) || charIsZimu(c)) {
            ++i;
            continue;
        }
        // Each removed UTF-16 unit is logged separately, so a character outside the BMP is removed
        // and logged as two units.
        appkit::NSLog(" removeSpecialCharacters str=" + QString(QChar(c)).toStdString());
        text.remove(i, 1);
    }
    std::string result = text.toStdString();
    appkit::NSLog(" removeSpecialCharacters after str=" + result);
    return result;
}

}  // namespace hxapp

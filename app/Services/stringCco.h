#pragma once
// String helpers of the application: AES-128 text encryption (ECB with hexadecimal text, CBC with
// Base64 text), hexadecimal conversion, MD5 and stripping to ASCII letters and digits. Receivers
// and texts are UTF-8; nothing (nullopt) stands for a failed operation. Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hxapp {

class CCO {
public:
    using Bytes = std::vector<std::uint8_t>;

    // ECB, PKCS#7 padding; upper-case hexadecimal out and in.
    static std::optional<std::string> AES128EncryptWithKey(std::string_view receiver, std::string_view key);
    static std::optional<std::string> AES128DecryptWithKey(std::string_view receiver, std::string_view key);
    // CBC without cipher padding, the key doubling as the initialisation vector; Base64 out and in.
    // Encryption pads with 1 to 16 zero bytes, which decryption trims with any NUL at either end.
    static std::optional<std::string> AES128EncryptNoPaddingkey(std::string_view receiver,
                                                                std::string_view key);
    static std::optional<std::string> AES128DecryptNoPaddingKey(std::string_view receiver,
                                                                std::string_view key);

    static std::string hexStringFromData(const Bytes& data);
    // Pairs of digits, spaces between pairs skipped; a character that is not a digit counts as 0.
    static std::optional<Bytes> dataForHexString(std::optional<std::string_view> hex);
    static std::string md5(std::string_view receiver);
    // Drops every UTF-16 code unit that is not an ASCII letter or digit, logging each.
    static std::string removeNotWordNumberCharacters(std::string_view receiver);
    static bool charIsNum(char16_t c);
    static bool charIsZimu(char16_t c);
};

}  // namespace hxapp

// The split-flow configuration arrives as Base64 text encrypted with AES-CBC; hexadecimal texts are
// read by the pair. Input: the key, a newline, then the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/Services/stringCco.h"

namespace {
bool trimmedAlike(std::string_view text) {
    return text.empty() || (text.front() != '\0' && text.back() != '\0');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    std::string_view key = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
    std::string_view text = newline == std::string_view::npos ? input : input.substr(newline + 1);

    (void)hxapp::CCO::AES128DecryptNoPaddingKey(text, key);
    (void)hxapp::CCO::AES128DecryptWithKey(text, key);
    auto bytes = hxapp::CCO::dataForHexString(text);
    // Lower-casing may lengthen a character (and malformed UTF-8 becomes U+FFFD): at most threefold.
    if (!bytes || bytes->size() > 3 * text.size()) std::abort();

    // Whatever valid text goes in comes back out.
    auto sealed = hxapp::CCO::AES128EncryptNoPaddingkey(text, key);
    if (!sealed) std::abort();
    auto opened = hxapp::CCO::AES128DecryptNoPaddingKey(*sealed, key);
    bool utf8 = opened.has_value();
    if (utf8 && trimmedAlike(text) && *opened != text) std::abort();
    auto hex = hxapp::CCO::AES128EncryptWithKey(text, key);
    if (!hex) std::abort();
    if (utf8 && hxapp::CCO::AES128DecryptWithKey(*hex, key) != std::string(text)) std::abort();
    return 0;
}

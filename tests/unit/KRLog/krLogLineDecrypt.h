#pragma once
// Decrypts one line of the encrypted logs, for tests that check what was written.

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace hxtest {

// Empty when the hex text does not decrypt under the key and IV.
inline std::string decryptLine(const std::string& hex, const std::string& key, const std::string& iv) {
    if (hex.size() % 2) return {};
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    std::string plain(bytes.size() + 16, '\0');
    int n = 0, tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
        return {};
    plain.resize(static_cast<std::size_t>(n + tail));
    return plain;
}

}  // namespace hxtest

// The VPN login's "auth" field: the login text zero-padded to whole blocks,
// AES-128-CBC without padding under the control key, the IV the 16 ASCII
// characters of the IV constant and the login time as 8 lower-case hex digits
// each, Base64 with "=" padding. The text holds a password: never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/common/controlKey.h"

namespace hxproxy {

class VpnAuthCipher {
public:
    VpnAuthCipher(const ControlKey& key, uint32_t ivConstant) : m_key(key), m_ivConstant(ivConstant) {}

    // Base64 of the cipher text; empty when OpenSSL fails.
    std::string encrypt(const char* text, size_t length, uint32_t time) const;
    // The plain text with the zero padding removed; none when the Base64 or
    // the block length is wrong.
    std::optional<std::string> decrypt(const std::string& base64, uint32_t time) const;

    // "%08x%08x" of the constant and the time.
    static std::string ivText(uint32_t ivConstant, uint32_t time);

private:
    ControlKey m_key;
    uint32_t m_ivConstant;
};

}  // namespace hxproxy

// MD5 over one or more byte ranges, through OpenSSL's EVP interface. The
// relay protocols use it as a key-stream and CHAP digest, not for security.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace hxproxy {

using Md5Value = std::array<uint8_t, 16>;

// Digest of the concatenation of `parts`; throws std::runtime_error only when
// the crypto library itself fails.
Md5Value md5Digest(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace hxproxy

// The session token a login delivers: a 4-byte session id (kept in host byte
// order) followed by the 12 token bytes that every tunnel header carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace hxproxy {

struct SessionToken {
    static constexpr size_t kIdSize = 4;
    static constexpr size_t kTokenSize = 12;
    static constexpr size_t kFixedSize = kIdSize + kTokenSize;

    uint32_t id = 0;
    std::array<uint8_t, kTokenSize> token{};

    // nullopt (logged) when fewer than the fixed 16 bytes arrived: a shorter
    // token would leave the tunnel headers with bytes nobody sent. Bytes
    // beyond the fixed part are not used.
    static std::optional<SessionToken> parse(const uint8_t* data, size_t len);
};

}  // namespace hxproxy

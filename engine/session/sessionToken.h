// The session token a login delivers: a 4-byte session id (kept in host byte
// order) followed by the token bytes, which a control session keeps (at most
// kTokenSize of them) to resume the login and copies into tunnel headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hxproxy {

struct SessionToken {
    static constexpr size_t kIdSize = 4;
    // The token bytes a control session keeps and a tunnel header carries.
    static constexpr size_t kTokenSize = 12;

    uint32_t id = 0;
    // The bytes after the id, in the caller's buffer.
    std::span<const uint8_t> token;

    // nullopt (logged) when the bytes do not even hold a session id.
    static std::optional<SessionToken> parse(const uint8_t* data, size_t len);
};

}  // namespace hxproxy

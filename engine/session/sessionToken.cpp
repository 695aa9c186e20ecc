/*
 * Splits a login's token bytes into the leading session id and the remaining token, which still
 * points into the caller's buffer.
 */
#include "engine/session/sessionToken.h"

#include <cstring>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

std::optional<SessionToken> SessionToken::parse(const uint8_t* data, size_t len) {
    if (!data || len < kIdSize) {
        HXLOG_ERROR("session token of %zu bytes holds no session id", data ? len : size_t(0));
        return std::nullopt;
    }
    SessionToken t;
    // Copied byte for byte with no byte-order conversion.
    std::memcpy(&t.id, data, kIdSize);
    // Empty when len equals kIdSize; valid only while the caller's buffer lives.
    t.token = std::span<const uint8_t>(data + kIdSize, len - kIdSize);
    return t;
}

}  // namespace hxproxy

#include "engine/session/sessionToken.h"

#include <cstring>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

std::optional<SessionToken> SessionToken::parse(const uint8_t* data, size_t len) {
    if (!data || len < kFixedSize) {
        HXLOG_ERROR("session token too short:%zu, need %zu", data ? len : size_t(0), kFixedSize);
        return std::nullopt;
    }
    SessionToken t;
    std::memcpy(&t.id, data, kIdSize);
    std::memcpy(t.token.data(), data + kIdSize, kTokenSize);
    return t;
}

}  // namespace hxproxy

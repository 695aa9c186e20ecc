/*
 * Issues random session tokens of 4 to 16 bytes and recognises them again from a 4-byte id plus
 * the token's remaining bytes.
 */
#include "tests/peers/relay/relayTokenTable.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace hxrelay {

SessionTokenBytes RelayTokenTable::issue(size_t length) {
    if (length < 4 || length > 16) throw std::invalid_argument("session token: 4 to 16 bytes");
    SessionTokenBytes token{};
    // Draws again until the token is new; bytes past length stay zero.
    do {
        if (RAND_bytes(token.data(), int(length)) != 1) throw std::runtime_error("RAND_bytes failed");
    } while (contains(token));
    m_tokens[token] = length;
    return token;
}

uint32_t RelayTokenTable::sessionIdOf(const SessionTokenBytes& token) {
    uint32_t id;
    std::memcpy(&id, token.data(), sizeof id);
    return id;
}

bool RelayTokenTable::matchesReconnect(uint32_t wireId, const uint8_t* token, size_t tokenLen) const {
    if (tokenLen > 12) return false;
    SessionTokenBytes full{};
    std::memcpy(full.data(), &wireId, 4);
    if (tokenLen) std::memcpy(full.data() + 4, token, tokenLen);
    const auto it = m_tokens.find(full);
    // The stored length must match too: a 10-byte token matches only with 6 trailing bytes.
    return it != m_tokens.end() && it->second == 4 + tokenLen;
}

}  // namespace hxrelay

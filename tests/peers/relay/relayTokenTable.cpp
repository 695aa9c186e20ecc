#include "tests/peers/relay/relayTokenTable.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace hxrelay {

SessionTokenBytes RelayTokenTable::issue() {
    SessionTokenBytes token;
    do {
        if (RAND_bytes(token.data(), int(token.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    } while (contains(token));
    m_tokens.insert(token);
    return token;
}

uint32_t RelayTokenTable::sessionIdOf(const SessionTokenBytes& token) {
    uint32_t id;
    std::memcpy(&id, token.data(), sizeof id);
    return id;
}

bool RelayTokenTable::matchesReconnect(uint32_t wireId, const uint8_t* token, size_t tokenLen) const {
    if (tokenLen != 12) return false;
    SessionTokenBytes full;
    std::memcpy(full.data(), &wireId, 4);
    std::memcpy(full.data() + 4, token, 12);
    return contains(full);
}

}  // namespace hxrelay

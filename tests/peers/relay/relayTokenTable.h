// Session tokens this relay issued (or was given on the command line): 16
// bytes, the first four the session id as the client reads it in host order,
// the rest the token bytes tunnel headers copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace hxrelay {

using SessionTokenBytes = std::array<uint8_t, 16>;

class RelayTokenTable {
public:
    SessionTokenBytes issue();
    void add(const SessionTokenBytes& token) { m_tokens.insert(token); }
    bool contains(const SessionTokenBytes& token) const { return m_tokens.count(token) != 0; }

    // A reconnect names the session by the id the client wrote big-endian
    // after reading the token's first four bytes in its own byte order.
    bool matchesReconnect(uint32_t wireId, const uint8_t* token, size_t tokenLen) const;

    // The id a client on this host sends for a token.
    static uint32_t sessionIdOf(const SessionTokenBytes& token);

private:
    std::set<SessionTokenBytes> m_tokens;
};

}  // namespace hxrelay

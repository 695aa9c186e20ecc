// Session tokens this relay issued (or was given on the command line): the
// first four bytes the session id as the client reads it in host order, the
// rest the token bytes. A token may be shorter than 16 bytes; it is kept as
// the tunnel headers carry it, zero-filled to 16.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace hxrelay {

using SessionTokenBytes = std::array<uint8_t, 16>;

class RelayTokenTable {
public:
    // A fresh token of `length` bytes (4 to 16), zero-filled to 16.
    SessionTokenBytes issue(size_t length = 16);
    void add(const SessionTokenBytes& token) { m_tokens[token] = token.size(); }
    bool contains(const SessionTokenBytes& token) const { return m_tokens.count(token) != 0; }

    // A reconnect names the session by the id the client wrote big-endian
    // after reading the token's first four bytes in its own byte order, and
    // repeats the token bytes after the id, no more and no fewer.
    bool matchesReconnect(uint32_t wireId, const uint8_t* token, size_t tokenLen) const;

    // The id a client on this host sends for a token.
    static uint32_t sessionIdOf(const SessionTokenBytes& token);

private:
    std::map<SessionTokenBytes, size_t> m_tokens;  // token -> issued length
};

}  // namespace hxrelay

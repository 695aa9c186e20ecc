// Tells whether a datagram that came back on a LAN name lookup is the answer
// to the query that was sent: anything else on that path (a stray or forged
// datagram, a reply to another query) must not steer the waiting connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxproxy {

class HotspotDnsAnswer {
public:
    // True for a response carrying the query's id and exactly its one
    // question (name compared without regard to case, type and class equal).
    // Both messages come without IP or UDP header; any bytes are safe.
    static bool matches(const uint8_t* query, size_t queryLength, const uint8_t* reply, size_t replyLength);
};

}  // namespace hxproxy

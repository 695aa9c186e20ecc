// Whether a datagram that came back for one of the engine's own DNS queries
// is that query's answer, and what the answer says. A stray or forged
// datagram, or the reply to another query, must not steer the flow that
// waits on the lookup. Any bytes are safe; messages come without IP or UDP
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hxproxy {

class DnsAnswer {
public:
    enum class Kind {
        // Not a DNS response at all.
        NotDns,
        // A DNS response to some other query (id or question differ).
        Foreign,
        // The answer to the query.
        Answer,
    };

    // The message's id and first question name; 0 and empty when it has
    // none.
    static uint16_t messageId(const uint8_t* message, size_t length);
    static std::string questionName(const uint8_t* message, size_t length);
    // The first IPv4 address record; empty when there is none.
    static std::string firstIpv4Answer(const uint8_t* message, size_t length);

    // The reply against the query's id and question name (compared without
    // regard to case); a query without a name has no answer.
    static Kind classify(const uint8_t* reply, size_t length, uint16_t queryId, const std::string& queryName);
    // The same from the query's own bytes, stricter: exactly one question on
    // both sides, and the same type and class.
    static bool matches(const uint8_t* query, size_t queryLength, const uint8_t* reply, size_t replyLength);
};

}  // namespace hxproxy

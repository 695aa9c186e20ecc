// What hook mode makes of a datagram that came back for one of its own DNS
// queries sent through the tunnel: whether it answers that query, and the
// re-analysis that points the flow at the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hxproxy {

class EndPointAdapter;
class PacketFilter;

class HookDnsReply {
public:
    enum class Kind {
        // Not a DNS response at all: the flow goes to its default remote.
        NotDns,
        // A DNS response to some other query (id or question differ):
        // ignored.
        Foreign,
        // The answer to the query.
        Answer,
    };

    // The query's id and first question name; empty name for a query that
    // has none.
    static uint16_t messageId(const uint8_t* message, size_t length);
    static std::string questionName(const uint8_t* message, size_t length);
    // The first IPv4 address record; empty when there is none.
    static std::string firstIpv4Answer(const uint8_t* message, size_t length);

    static Kind classify(const uint8_t* reply, size_t length, uint16_t queryId, const std::string& queryName);

    // Lets the packet filter learn the answer and retag `destination` (its
    // address and divert type); without a filter the first IPv4 record
    // still becomes the destination's address. The reply may be rewritten
    // in place by the filter's answer replacements.
    static void reanalyze(uint8_t* reply, size_t length, const std::shared_ptr<PacketFilter>& filter,
                          const std::shared_ptr<EndPointAdapter>& destination);
};

}  // namespace hxproxy

// What hook mode makes of a datagram that came back for one of its own DNS
// queries sent through the tunnel: whether it answers that query (a reply to
// another query is ignored, one that is no DNS response sends the flow to
// its default remote), and the re-analysis that points the flow at the
// answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/dns/dnsAnswer.h"

namespace hxproxy {

class EndPointAdapter;
class PacketFilter;

class HookDnsReply : public DnsAnswer {
public:
    // Lets the packet filter learn the answer and retag `destination` (its
    // address and divert type); without a filter the first IPv4 record
    // still becomes the destination's address. The reply may be rewritten
    // in place by the filter's answer replacements.
    static void reanalyze(uint8_t* reply, size_t length, const std::shared_ptr<PacketFilter>& filter,
                          const std::shared_ptr<EndPointAdapter>& destination);
};

}  // namespace hxproxy

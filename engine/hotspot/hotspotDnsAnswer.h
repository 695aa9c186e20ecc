// Tells whether a datagram that came back on a LAN name lookup is the answer
// to the query that was sent: anything else on that path (a stray or forged
// datagram, a reply to another query) must not steer the waiting connection.
// HotspotDnsAnswer::matches: a response carrying the query's id and exactly
// its one question (name compared without regard to case, type and class
// equal).
#pragma once

#include "engine/dns/dnsAnswer.h"

namespace hxproxy {

using HotspotDnsAnswer = DnsAnswer;

}  // namespace hxproxy
